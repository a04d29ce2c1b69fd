// Real-app smoke test: WebKitWebDriver launches build/bin/veltrix under Xvfb,
// the page from the embedded bundle calls hid_list_devices through the IPC
// bridge, shows the answer, and a screenshot is written.
//   node app_smoke.mjs <veltrix executable> <screenshot.png> <x screenshot tool>
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import net from 'node:net';

const [exe, shot, xshot] = process.argv.slice(2);
if (!exe || !shot || !xshot) {
  console.error('usage: node app_smoke.mjs <veltrix> <screenshot.png> <x screenshot tool>');
  process.exit(2);
}

const freePort = () =>
  new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failed = false;
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failed = true;
};

const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
const base = `http://127.0.0.1:${port}`;
const call = async (method, path, body, timeoutMs = 30000) => {
  const res = await fetch(base + path, {
    method,
    signal: AbortSignal.timeout(timeoutMs),
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json)}`);
  return json.value;
};

let session;
try {
  for (let i = 0; i < 100; i++) {
    try {
      const status = await call('GET', '/status');
      if (status.ready) break;
    } catch {
      await sleep(100);
    }
  }
  const created = await call('POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary: exe, args: ['--automation', '--demo=echo'] } },
    },
  });
  session = created.sessionId;
  const s = `/session/${session}`;

  // Wait for the page and its bridge.
  let state = {};
  for (let i = 0; i < 100; i++) {
    // Asynchronous scripts only: after a synchronous one this WebKit's
    // automation never answers a later screenshot request.
    state = await call('POST', `${s}/execute/async`, {
      script: `arguments[arguments.length - 1]({ url: location.href, title: document.title, ready: document.readyState,
                        visibility: document.visibilityState, width: innerWidth, height: innerHeight,
                        bridge: typeof window.__VELTRIX_IPC__ === 'object' });`,
      args: [],
    });
    if (state.ready === 'complete' && state.bridge) break;
    await sleep(100);
  }
  console.log('page:', JSON.stringify(state));
  check(state.url?.startsWith('veltrix://localhost/index.html'), 'the entry page comes from the embedded bundle');
  check(state.bridge === true, 'the IPC bridge is injected');

  const answer = await call('POST', `${s}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      window.__VELTRIX_IPC__.invoke('hid_list_devices', {}).then(
        (ok) => {
          const pre = document.createElement('pre');
          pre.id = 'veltrix-smoke';
          pre.style.cssText = 'position:fixed;left:16px;bottom:16px;right:16px;z-index:99999;margin:0;padding:12px;' +
            'background:#101522;color:#7ee787;font:14px monospace;white-space:pre-wrap;border:2px solid #7ee787';
          pre.textContent = 'invoke("hid_list_devices", {}) =>\\n' + JSON.stringify(ok, null, 2);
          document.body.appendChild(pre);
          done({ ok });
        },
        (err) => done({ err: String(err) }));`,
    args: [],
  });
  console.log('hid_list_devices:', JSON.stringify(answer));
  check(Array.isArray(answer.ok) && answer.ok.length === 1, 'hid_list_devices answers one record');
  check(answer.ok?.[0]?.stableId === 'VID_5D3E&PID_EC00&SN_ECHO0001', 'the record is the echo device');

  const rejected = await call('POST', `${s}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      window.__VELTRIX_IPC__.invoke('hid_has_keyboard_collection', { vendorId: 65536, productId: 1 })
        .then((ok) => done({ ok }), (err) => done({ err }));`,
    args: [],
  });
  check(typeof rejected.err === 'string' && rejected.err.includes('vendorId'), `mistyped argument rejected: ${rejected.err}`);

  // Too deep a message is answered with an error, and the bridge goes on answering.
  const deep = await call('POST', `${s}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      const ipc = window.__VELTRIX_IPC__;
      let v = 0;
      for (let i = 0; i < 2000; i++) v = [v];
      ipc.invoke('event_emit', { event: 'smoke-deep', payload: v }).then(
        () => done({ ok: true }),
        async (err) => done({ err, next: await ipc.invoke('app_name', {}).catch((e) => 'failed: ' + e) }));`,
    args: [],
  });
  check(typeof deep.err === 'string' && deep.err.length > 0 && typeof deep.next === 'string' && !deep.next.startsWith('failed'),
    `a too deep message is refused with a text and the next call is answered (${JSON.stringify(deep)})`);

  const served = await call('POST', `${s}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      const src = document.querySelector('script[src]')?.src;
      if (!src) { done({ type: 'no script' }); return; }
      fetch(src).then((r) => done({ status: r.status, type: r.headers.get('content-type') }), (e) => done({ type: String(e) }));`,
    args: [],
  });
  check(served.type === 'text/javascript', `scripts are served as text/javascript (${served.type})`);

  // Binary replies: every byte value arrives unchanged, from a one-time URL of our scheme.
  const file = '/tmp/veltrix-smoke-bytes.bin';
  writeFileSync(file, Buffer.from([...Array(256).keys(), 0, 255, 10, 13]));
  const bytes = await call('POST', `${s}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      const ipc = window.__VELTRIX_IPC__;
      const realFetch = window.fetch;
      let url = null;
      window.fetch = (u, ...rest) => { url = String(u); return realFetch(u, ...rest); };
      ipc.invoke('read_file_bytes', { path: arguments[0] }).then(async (b) => {
        window.fetch = realFetch;
        const again = url ? await realFetch(url).then((r) => r.status, () => 'refused') : 'no url';
        const missing = await ipc.invoke('read_file_bytes', { path: arguments[0] + '.missing' }).then(() => 'read', (e) => String(e));
        done({ isBytes: b instanceof Uint8Array, bytes: Array.from(b), url, again, missing });
      }, (err) => { window.fetch = realFetch; done({ err: String(err) }); });`,
    args: [file],
  });
  const want = [...Array(256).keys(), 0, 255, 10, 13];
  check(bytes.isBytes && JSON.stringify(bytes.bytes) === JSON.stringify(want), `read_file_bytes gives the file's bytes unchanged (${bytes.err ?? bytes.bytes?.length})`);
  check(/^veltrix:\/\/localhost\/\.ipc-bytes\/[0-9a-f]{32}$/.test(bytes.url ?? ''), `they are fetched from a one-time URL of our scheme (${bytes.url})`);
  check(bytes.again !== 200, `a second fetch of that URL gets nothing (${bytes.again})`);
  check(typeof bytes.missing === 'string' && bytes.missing.startsWith('读取文件失败：'), `a missing file rejects with the host's text (${bytes.missing})`);

  const closing = await call('POST', `${s}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      const ipc = window.__VELTRIX_IPC__;
      let seen = 0;
      ipc.listen('close-requested', (e) => { seen += 1; }).then(async (unlisten) => {
        await ipc.invoke('window_close', {});
        await new Promise((r) => setTimeout(r, 300));
        // The page decides what a close means (its default hides to the tray);
        // the host never closes the window, so it can be shown again.
        const afterClose = await ipc.invoke('window_is_visible', {});
        await ipc.invoke('window_show', {});
        const shown = await ipc.invoke('window_is_visible', {});
        unlisten();
        done({ seen, afterClose, shown });
      }, (err) => done({ err: String(err) }));`,
    args: [],
  });
  check(closing.seen === 1 && closing.shown === true, `a close attempt emits one close-requested and the window stays (${JSON.stringify(closing)})`);

  // The picture comes from the X display: WebKitGTK 2.50's automation stops
  // answering screenshot requests once more than one script has run.
  await sleep(500);
  const taken = spawnSync(xshot, [shot], { stdio: 'inherit' });
  check(taken.status === 0, `screenshot written to ${shot}`);
} catch (e) {
  console.error(e);
  failed = true;
} finally {
  // The app never closes its window on request (the page decides), so the
  // session end may not complete; the driver takes the app down with it.
  if (session) await call('DELETE', `/session/${session}`, undefined, 3000).catch(() => {});
  driver.kill('SIGTERM');
}
process.exit(failed ? 1 : 0);

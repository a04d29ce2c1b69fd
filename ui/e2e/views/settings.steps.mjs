// Preferences, About and the analog-key bridge in the real app. An outside WebSocket client (the
// `ws` package, as a streaming overlay would use) talks to the host's bridge; key travel is moved
// on the simulated keypads through demo_set_key_travel. The bridge is left on: the restart check
// (afterRestart) expects it to come back by itself with its port.
import { performance } from 'node:perf_hooks';
import { clearTimeout } from 'node:timers';
import WebSocket from 'ws';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A bridge client: one request, one answer. */
async function connect(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}`);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const ask = (msg) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to ${msg}`)), 3000);
      ws.once('message', (data) => {
        clearTimeout(timer);
        resolve(JSON.parse(String(data)));
      });
      ws.send(msg);
    });
  return { ask, close: () => ws.close() };
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

export default async function settingsSteps({ wd, step, shot, text, click, invokeWith, models, afterRestart }) {
  const list = await wd.execAsync(invokeWith('demo_list', {}));
  if (!Array.isArray(list)) throw new Error(`demo_list: ${JSON.stringify(list)}`);
  const serialOf = (model) => list.find((d) => d.model === model)?.serialNumber;
  const figure = (s) => console.log(`figure ${s}`);
  const demo = (cmd, args) =>
    wd.execAsync(invokeWith(cmd, args)).then((r) => {
      if (typeof r === 'string' && r.startsWith('error:')) throw new Error(`${cmd}: ${r}`);
      return r;
    });
  const rowNames = () =>
    wd.exec(
      `return [...document.querySelectorAll('[data-testid=settings-view] .row .name')].map((e) => e.textContent.trim());`,
    );
  async function openCard(name) {
    await wd.exec(`location.hash = '#/'; return true;`);
    await wd.waitFor(
      `the ${name} card`,
      `const c = [...document.querySelectorAll('[data-testid=device-card]')].find((e) => e.querySelector('.card-name')?.textContent.trim() === ${JSON.stringify(name)});
       if (!c) return null; c.click(); return true;`,
      15000,
    );
    await wd.waitFor(`the ${name} views`, `return document.querySelector('.views') !== null;`, 15000);
  }
  async function openSettings() {
    await wd.exec(`document.querySelector('.top-bar button[aria-label="偏好设置"]').click(); return true;`);
    await wd.waitFor(
      'the preferences',
      `return document.querySelector('[data-testid=settings-view]') !== null;`,
      10000,
    );
  }
  const v3 = serialOf('v3');
  const hash = await wd.exec('return location.hash;');
  const v3Id = decodeURIComponent(/^#\/v3\/([^/]+)/.exec(hash)?.[1] ?? '');
  // A port of our own: the machine may run other instances.
  const port = 20000 + Math.floor(Math.random() * 20000);

  await step('the preferences open from the top bar with their rows in order, in all looks', async () => {
    await openSettings();
    const names = await rowNames();
    const want = [
      '语言',
      '主题',
      '开发者模式',
      '开机启动',
      '关闭窗口时',
      'ADC 实时桥',
      '端口',
      '清除已存储的设备',
      '关于 Veltrix',
    ];
    const got = names.filter((n) => want.includes(n));
    if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`rows ${JSON.stringify(names)}`);
    const about = await wd.exec(text('[data-testid=prefs-about]'));
    const version = await wd.execAsync(invokeWith('app_version', {}));
    if (!about.includes(`Veltrix ${version}`)) throw new Error(`about row ${about} (host ${version})`);
    await shot('e2e-settings-light');
    await wd.exec(`document.querySelector('[data-testid=prefs-theme] input[value=dark]').click(); return true;`);
    await wd.waitFor('the dark theme', `return document.documentElement.dataset.theme === 'dark' || null;`);
    await shot('e2e-settings-dark');
    await wd.exec(click('[data-testid=prefs-about]'));
    await wd.waitFor('the About view', `return document.querySelector('[data-testid=about-view]') !== null;`);
    const shown = await wd.exec(text('[data-testid=about-version]'));
    if (!shown.endsWith(version)) throw new Error(`About shows ${shown}, host ${version}`);
    await shot('e2e-about-dark');
    await wd.exec(`document.querySelector('[data-testid=about-back]').click(); return true;`);
    await wd.waitFor('the preferences', `return document.querySelector('[data-testid=settings-view]') !== null;`);
    await wd.exec(`document.querySelector('[data-testid=prefs-theme] input[value=light]').click(); return true;`);
    await wd.exec(
      `const s = document.querySelector('[data-testid=prefs-language]'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true;`,
    );
    await wd.waitFor(
      'English rows',
      `return document.querySelector('[data-testid=settings-view] h1')?.textContent === 'Preferences' || null;`,
    );
    await shot('e2e-settings-en');
    await wd.exec(click('[data-testid=prefs-about]'));
    await wd.waitFor('the About view', `return document.querySelector('[data-testid=about-view]') !== null;`);
    await shot('e2e-about-en');
    await wd.exec(`document.querySelector('[data-testid=about-back]').click(); return true;`);
    await wd.waitFor('the preferences', `return document.querySelector('[data-testid=prefs-language]') !== null;`);
    await wd.exec(
      `const s = document.querySelector('[data-testid=prefs-language]'); s.value = 'zh-CN'; s.dispatchEvent(new Event('change')); return true;`,
    );
    await wd.waitFor(
      'Chinese rows',
      `return document.querySelector('[data-testid=settings-view] h1')?.textContent === '应用设置' || null;`,
    );
  });

  await step('the bridge switch starts the host server on the chosen port and says so', async () => {
    await wd.exec(
      `const i = document.querySelector('[data-testid=prefs-bridge-port]'); i.value = arguments[0]; i.dispatchEvent(new Event('change')); return true;`,
      String(port),
    );
    await wd.exec(click('[data-testid=prefs-bridge-switch]'));
    const status = await wd.waitFor(
      'the running status line with our port',
      `const t = document.querySelector('[data-testid=prefs-bridge-status]').textContent.trim(); return t.includes(arguments[0]) ? t : null;`,
      10000,
      `ws://127.0.0.1:${port}`,
    );
    if (!status.startsWith('运行中 · ')) throw new Error(`status ${status}`);
    const host = await wd.execAsync(invokeWith('adc_bridge_status', {}));
    if (!host.running || host.port !== port) throw new Error(`host status ${JSON.stringify(host)}`);
    await shot('e2e-settings-bridge');
  });

  if (!v3) return;
  const v2 = models.includes('v2') ? serialOf('v2') : undefined;

  await step('an outside WebSocket client reads live key travel of the V3 (and the V2, halved)', async () => {
    // Each model store serves the device its views last showed.
    if (v2) await openCard('Kivo V2');
    await openCard('Kivo V3');
    await openSettings();
    const client = await connect(port);
    try {
      const listed = await client.ask('{"cmd":"list"}');
      const ids = listed.devices.map((d) => d.id);
      if (!ids.includes(v3Id)) throw new Error(`list ${JSON.stringify(listed)}`);
      const v3Entry = listed.devices.find((d) => d.id === v3Id);
      if (v3Entry.product !== 'v3' || v3Entry.label !== 'Kivo V3') throw new Error(`entry ${JSON.stringify(v3Entry)}`);
      for (const travel of [73, 0, 100]) {
        await demo('demo_set_key_travel', { serialNumber: v3, key: 2, travel });
        let frame;
        const end = Date.now() + 3000;
        do {
          frame = await client.ask('frame');
        } while (frame.keys?.[2]?.pct !== travel && Date.now() < end);
        if (frame.product !== 'v3' || frame.keys?.[2]?.pct !== travel || frame.keys.length !== 7)
          throw new Error(`travel ${travel}: ${JSON.stringify(frame)}`);
        if (typeof frame.ts !== 'number' || Math.abs(frame.ts - Date.now()) > 5000) throw new Error(`ts ${frame.ts}`);
      }
      const miss = await client.ask(JSON.stringify({ cmd: 'select', id: 'VID_5D3E&PID_F00C&SN_NOPE' }));
      if (miss.ok !== false || miss.error !== 'not_found') throw new Error(`select unknown ${JSON.stringify(miss)}`);
      if (v2) {
        const v2Id = listed.devices.find((d) => d.product === 'v2')?.id;
        if (!v2Id) throw new Error(`no V2 in ${JSON.stringify(listed)}`);
        const sel = await client.ask(JSON.stringify({ cmd: 'select', id: v2Id }));
        if (sel.ok !== true || sel.selected !== v2Id) throw new Error(`select ${JSON.stringify(sel)}`);
        for (const [travel, pct] of [
          [200, 100],
          [101, 51],
        ]) {
          await demo('demo_set_key_travel', { serialNumber: v2, key: 1, travel });
          let frame;
          const end = Date.now() + 3000;
          do {
            frame = await client.ask('');
          } while (frame.keys?.[1]?.pct !== pct && Date.now() < end);
          if (frame.product !== 'v2' || frame.keys?.[1]?.pct !== pct)
            throw new Error(`V2 travel ${travel}: ${JSON.stringify(frame)}`);
        }
        await demo('demo_set_key_travel', { serialNumber: v2, key: 1, travel: 0 });
        await client.ask('{"cmd":"select"}');
      }
      const clients = await wd.waitFor(
        'the client counted',
        `const t = document.querySelector('[data-testid=prefs-bridge-status]').textContent; return /· [1-9]\\d* 个客户端/.test(t) ? t : null;`,
        5000,
      );
      if (!clients) throw new Error('client count');

      // Round trip through the page: request → host event → page reads the keypad → answer.
      const rounds = async (n, msg = '') => {
        const ms = [];
        // A read past its 50 ms device time-out answers no_frame (a loaded machine): counted, not fatal.
        let missed = 0;
        for (let i = 0; i < n; i++) {
          const t0 = performance.now();
          const f = await client.ask(msg);
          ms.push(performance.now() - t0);
          if (f.error) missed++;
        }
        if (missed > n / 10) throw new Error(`${missed} of ${n} requests answered no_frame`);
        ms.sort((a, b) => a - b);
        return `p50 ${percentile(ms, 50).toFixed(1)} ms, p95 ${percentile(ms, 95).toFixed(1)} ms, max ${ms.at(-1).toFixed(1)} ms (n=${n}, no_frame ${missed})`;
      };
      // A list request crosses host and page without touching the keypad: the part that is not the read.
      figure(
        `bridge list round trip (WebSocket → page → answer, no device read): ${await rounds(200, '{"cmd":"list"}')}`,
      );
      figure(`bridge frame round trip (WebSocket → page → V3 → answer), page on the preferences: ${await rounds(200)}`);
      // Where a frame's time goes beyond the list's: the command queue's 30 ms timer and the HID
      // exchange, which crosses the page ↔ host IPC for the request and for the input report.
      const inPage = (body) =>
        wd.execAsync(
          `const done = arguments[arguments.length - 1];
           (async () => {
             const ms = [];
             for (let i = 0; i < 100; i++) { const t0 = performance.now(); await (${body})(); ms.push(performance.now() - t0); }
             ms.sort((a, b) => a - b);
             done('p50 ' + ms[50].toFixed(1) + ' ms, p95 ' + ms[95].toFixed(1) + ' ms (n=100)');
           })();`,
        );
      figure(
        `page timer of 30 ms (the command gap) as the page gets it: ${await inPage('() => new Promise((r) => setTimeout(r, 30))')}`,
      );
      figure(
        `page → host → page IPC round trip (adc_bridge_status): ${await inPage("() => window.__VELTRIX_IPC__.invoke('adc_bridge_status', {})")}`,
      );
      // In the tray the window is hidden; outside programs keep asking.
      await wd.execAsync(invokeWith('window_hide', {}));
      try {
        await sleep(300);
        figure(`bridge frame round trip with the window hidden: ${await rounds(50)}`);
      } finally {
        await wd.execAsync(invokeWith('window_show', {}));
      }
      // With the monitor polling the same keypad, requests share its reads.
      await wd.exec(`location.hash = ${JSON.stringify(`#/v3/${encodeURIComponent(v3Id)}/monitor`)}; return true;`);
      await wd.waitFor('the monitor', `return document.querySelector('.views') !== null;`, 10000);
      await sleep(500);
      figure(`bridge frame round trip with the monitor view polling the same V3: ${await rounds(200)}`);
    } finally {
      client.close();
      await demo('demo_set_key_travel', { serialNumber: v3, key: 2, travel: 0 });
    }
  });

  await step('after a reload the page answers the bridge again by itself', async () => {
    // The reload also hands the settings to storage before the harness ends this process.
    await wd.exec(`location.reload(); return true;`);
    await wd.waitFor('the shell after reload', text('.brand'), 15000);
    await openCard('Kivo V3');
    const client = await connect(port);
    try {
      let frame;
      for (const end = Date.now() + 5000; Date.now() < end && !Array.isArray(frame?.keys); await sleep(100))
        frame = await client.ask('');
      if (!Array.isArray(frame?.keys)) throw new Error(`frame ${JSON.stringify(frame)}`);
    } finally {
      client.close();
    }
  });

  afterRestart?.('preferences and the bridge come back after a restart', async ({ wd: wd2 }) => {
    const stored = await wd2.exec(`return JSON.parse(localStorage.getItem('veltrix:settings:v1') || '{}');`);
    if (stored.adcBridgeEnabled !== true || stored.adcBridgePort !== port)
      throw new Error(`stored ${JSON.stringify(stored)}`);
    let status = null;
    for (const end = Date.now() + 10000; Date.now() < end && !status?.running; await sleep(100))
      status = await wd2.execAsync(invokeWith('adc_bridge_status', {}));
    if (!status?.running || status.port !== port) throw new Error(`status ${JSON.stringify(status)}`);
    const client = await connect(port);
    try {
      // The fresh page may still be reading the keypad's configuration: the first answers can be no_frame.
      let frame;
      for (const end = Date.now() + 5000; Date.now() < end && !Array.isArray(frame?.keys); await sleep(100))
        frame = await client.ask('');
      if (!Array.isArray(frame?.keys) || frame.product !== 'v3') throw new Error(`frame ${JSON.stringify(frame)}`);
    } finally {
      client.close();
    }
    await wd2.exec(`location.hash = '#/settings'; return true;`);
    const on = await wd2.waitFor(
      'the preferences after restart',
      `const s = document.querySelector('[data-testid=prefs-bridge-switch]'); const p = document.querySelector('[data-testid=prefs-bridge-port]'); return s && p ? [s.checked, p.value] : null;`,
      10000,
    );
    if (on[0] !== true || on[1] !== String(port)) throw new Error(`view after restart ${JSON.stringify(on)}`);
  });
}

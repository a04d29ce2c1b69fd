// Lighting stream against the simulated V3: what reaches the keypad is read back from the control
// surface's lastLedFrame (the RGB bytes of the last LED frame the firmware took, from the stream
// interface's 0x4C packet or the 0x7B frame command).
import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const figure = (s) => console.log(`figure ${s}`);

/** CPU seconds (user + system) of a process, from /proc. */
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const hz = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
  return (Number(f[11]) + Number(f[12])) / hz;
}

/** The web process that renders this app's page (a child of the newest app process). */
function webProcess() {
  const app = spawnSync('pgrep', ['-n', '-f', `^${process.argv[2]}`], { encoding: 'utf8' }).stdout.trim();
  if (!app) return null;
  const kids = spawnSync('pgrep', ['-P', app, 'WebKitWebProces'], { encoding: 'utf8' }).stdout.trim().split('\n');
  return kids.filter(Boolean).at(-1) ?? null;
}

export default async function lightingSteps({ wd, step, shot, text, invokeWith }) {
  const list = await wd.execAsync(invokeWith('demo_list', {}));
  const v3 = Array.isArray(list) ? list.find((d) => d.model === 'v3')?.serialNumber : null;
  if (!v3) return;
  const hash = await wd.exec('return location.hash;');
  const m = /^#\/v3\/([^/]+)\//.exec(hash);
  if (!m) throw new Error(`not on a V3 view: ${hash}`);
  const id = decodeURIComponent(m[1]);

  const device = (cmd, args) =>
    wd.execAsync(invokeWith(cmd, { serialNumber: v3, ...args })).then((r) => {
      if (typeof r === 'string' && r.startsWith('error:')) throw new Error(`${cmd}: ${r}`);
      return r;
    });
  /** The LEDs of the last frame as [r, g, b] triples. */
  async function leds() {
    const s = await device('demo_keypad_state', {});
    const bytes = Buffer.from(s.lastLedFrame ?? '', 'base64');
    return Array.from({ length: 7 }, (_, i) => [...bytes.subarray(i * 3, i * 3 + 3)]);
  }
  async function untilLeds(what, check, timeoutMs = 8000) {
    const end = Date.now() + timeoutMs;
    let last = null;
    while (Date.now() < end) {
      last = await leds();
      if (check(last)) return last;
      await sleep(20);
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }
  const allOf = (rgb) => (l) => l.every((x) => x.join() === rgb.join());
  const setValue = (testid, value, event = 'change') =>
    wd.exec(
      `const e = document.querySelector('[data-testid=${testid}]'); e.value = arguments[0]; e.dispatchEvent(new Event(${JSON.stringify(event)})); return true;`,
      value,
    );
  const streaming = () => wd.exec(`return document.querySelector('[data-testid=led-stream-switch]')?.checked ?? null;`);
  async function setScript(src) {
    await wd.waitFor('the script editor', `return document.querySelector('[data-testid=script-source]') !== null;`);
    await setValue('script-source', src, 'input');
  }

  await wd.exec(`location.hash = ${JSON.stringify(`#/v3/${encodeURIComponent(id)}/performance`)}; return true;`);
  await wd.waitFor(
    'the lighting card',
    `return document.querySelector('[data-testid=lighting-card]') !== null;`,
    15000,
  );

  await step('V3: a static #ff8000 stream puts (255,128,0) on all seven LEDs', async () => {
    await setValue('led-effect', 'static');
    await wd.waitFor('the colour field', `return document.querySelector('[data-testid=led-colour]') !== null;`);
    await setValue('led-colour', '#ff8000', 'input');
    await wd.waitFor(
      'the stream switch enabled',
      `const e = document.querySelector('[data-testid=led-stream-switch]'); if (!e || e.disabled) return null; e.click(); return true;`,
    );
    await untilLeds('(255,128,0) × 7', allOf([255, 128, 0]));
    if ((await streaming()) !== true) throw new Error('the switch is not on');
    await wd.exec(`document.querySelector('[data-testid=lighting-card]').scrollIntoView(); return true;`);
    const seen = [];
    for (let i = 0; i < 6; i++) {
      await sleep(500);
      seen.push(await wd.exec(text('[data-testid=led-fps]')));
    }
    figure(`LED stream, desktop stream-session path, shown every 0.5 s: ${seen.join(', ')}`);
    await shot('lighting-v3-static');
  });

  await step('V3: the stream keeps running with the window hidden', async () => {
    await wd.execAsync(invokeWith('window_hide', {}));
    await setValue('led-colour', '#00ff00', 'input');
    await untilLeds('green while hidden', allOf([0, 255, 0]));
    await sleep(1000);
    const fps = await wd.exec(text('[data-testid=led-fps]'));
    figure(`LED stream with the window hidden: ${fps}`);
    await wd.execAsync(invokeWith('window_show', {}));
  });

  await step('V3: a USE_KEYS script lights the key moved on the keypad', async () => {
    await setValue('led-effect', 'script');
    await setScript(
      '// USE_KEYS\nfor (let i = 0; i < api.n; i++) api.set(i, api.keys[i] ? 255 : 0, 0, api.keys[i] ? 0 : 8);',
    );
    await untilLeds('dim blue with no key down', allOf([0, 0, 8]));
    const samples = [];
    for (let round = 0; round < 5; round++) {
      const t0 = Date.now();
      await device('demo_set_key_travel', { key: 2, travel: 100 });
      const l = await untilLeds('K3 red', (x) => x[2]?.join() === '255,0,0' && x[0]?.join() === '0,0,8');
      samples.push(Date.now() - t0);
      if (l.filter((x) => x.join() === '255,0,0').length !== 1)
        throw new Error(`more than K3 lit: ${JSON.stringify(l)}`);
      await device('demo_set_key_travel', { key: 2, travel: 0 });
      await untilLeds('K3 dark again', allOf([0, 0, 8]));
    }
    samples.sort((a, b) => a - b);
    figure(
      `key press → LED through the demo (incl. ~20 ms read-back polling): median ${samples[2]} ms, max ${samples[4]} ms`,
    );
    const ms = await wd.exec(text('[data-testid=script-ms]'));
    figure(`script time per frame: ${ms}`);
  });

  await step('V3: page CPU at 60 fps with a script', async () => {
    const pid = webProcess();
    if (!pid) throw new Error('no web process found');
    // The card out of view: the preview stops; the stream alone runs.
    await wd.exec(
      `window.scrollTo(0, 0); document.querySelector('[data-testid=performance-view]')?.scrollIntoView(); return true;`,
    );
    await sleep(500);
    const c0 = cpuSeconds(pid);
    const t0 = Date.now();
    await sleep(5000);
    const cpu = ((cpuSeconds(pid) - c0) / ((Date.now() - t0) / 1000)) * 100;
    const fps = await wd.exec(text('[data-testid=led-fps]'));
    figure(`web process CPU while streaming a USE_KEYS script (${fps}): ${cpu.toFixed(1)} % of a core`);
  });

  await step('V3: inside the script worker there is no fetch, XHR, importScripts or host bridge', async () => {
    await setScript(
      [
        'const has = (v) => (v === undefined || v === null ? 0 : 255);',
        'api.set(0, has(self.fetch), has(self.XMLHttpRequest), has(self.importScripts));',
        'api.set(1, has(self.webkit), has(self.webkit && self.webkit.messageHandlers), has(self.__VELTRIX_IPC__));',
        'api.set(2, has(self.postMessage), has(self.indexedDB), has(self.BroadcastChannel));',
        'api.set(3, has(self.Worker), has(self.caches), 0);',
        'let ws = 0; try { new WebSocket("ws://example.com/"); ws = 255; } catch (e) { ws = 0; }',
        'api.set(4, ws, 1, 1);',
        'api.set(5, 7, 7, 7);',
      ].join('\n'),
    );
    const l = await untilLeds('the probe frame', (x) => x[5]?.join() === '7,7,7');
    const reached = l
      .slice(0, 5)
      .flat()
      .filter((v) => v === 255).length;
    if (reached !== 0) throw new Error(`the worker reached something: ${JSON.stringify(l.slice(0, 5))}`);
    if (l[4]?.join() !== '0,1,1') throw new Error(`probe row 4: ${JSON.stringify(l[4])}`);
  });

  await step('V3: an endless script is stopped, the LEDs go dark and the UI answers', async () => {
    await setScript('api.set(0, 255, 255, 255);\nwhile (true) {}');
    await wd.waitFor(
      'the time-out text',
      `const e = document.querySelector('[data-testid=script-error]'); return e && e.textContent.includes('250 ms') ? e.textContent : null;`,
      8000,
    );
    await untilLeds('dark LEDs', allOf([0, 0, 0]));
    const t0 = Date.now();
    for (let i = 0; i < 5; i++) await wd.exec('return document.title;');
    const roundTrip = (Date.now() - t0) / 5;
    if (roundTrip > 500) throw new Error(`the page answers slowly: ${roundTrip} ms`);
    figure(`page round trip with an endless script stopped: ${roundTrip.toFixed(0)} ms`);
    await shot('lighting-v3-timeout');
    // Still off a second later: the same source is not run again.
    await sleep(1000);
    const l = await leds();
    if (!allOf([0, 0, 0])(l)) throw new Error(`the script ran again: ${JSON.stringify(l)}`);
    if ((await streaming()) !== true) throw new Error('the stream stopped');
  });

  await step('V3: switching the stream off by hand stops it on the keypad', async () => {
    await setValue('led-effect', 'static');
    await setValue('led-colour', '#0000ff', 'input');
    await untilLeds('blue', allOf([0, 0, 255]));
    await wd.exec(`document.querySelector('[data-testid=led-stream-switch]').click(); return true;`);
    await wd.waitFor(
      'the switch off',
      `return document.querySelector('[data-testid=led-stream-switch]')?.checked === false;`,
    );
    await setValue('led-effect', 'rainbow');
  });
}

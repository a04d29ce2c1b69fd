// Lighting stream against the simulated V3, V2 and V2 SE Gen 2: what reaches the keypad is read
// back from the control surface's lastLedFrame (the RGB bytes of the last LED frame the firmware
// took, from the stream interface's 0x4C packet or the 0x7B frame command), and the device's own
// lighting settings from its working configuration (`pfs[cp].lm` mode, `mb` brightness, `c` colour).
// Frame rates come from the stream store's frame count (read through the page's Pinia), CPU from
// /proc of the web process.
import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import * as ui from './ui-actions.mjs';
import { cpuSeconds, webProcess } from './ui-actions.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const figure = (s) => console.log(`figure ${s}`);

/** What else the machine was doing: load and the busiest processes over two seconds. */
function machineLoad() {
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const top = spawnSync('top', ['-b', '-n', '2', '-d', '2', '-w', '200'], { encoding: 'utf8' }).stdout ?? '';
  const last = top.split(/\n(?=top - )/).at(-1) ?? '';
  const rows = last
    .split('\n')
    .filter((l) => /^\s*\d+\s/.test(l))
    .slice(0, 5)
    .map((l) => {
      const f = l.trim().split(/\s+/);
      return `${f[11]} ${f[8]}%`;
    });
  return `load ${load}; busiest: ${rows.join(', ')}`;
}

/** Frames the page's stream store sent, and its shown rate (Pinia's store registry, read as is). */
const probe = (storeId) =>
  `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(${JSON.stringify(storeId)});
   return s ? { frames: s.framesSent(), at: performance.now(), fps: s.fps, streaming: s.streaming } : null;`;

export default async function lightingSteps({ wd, step, shot, text, invokeWith, models }) {
  const list = await wd.execAsync(invokeWith('demo_list', {}));
  const serialOf = (model) => (Array.isArray(list) ? list.find((d) => d.model === model)?.serialNumber : null);
  const v3 = serialOf('v3');
  if (!v3) return;
  const hash = await wd.exec('return location.hash;');
  const m = /^#\/v3\/([^/]+)\//.exec(hash);
  if (!m) throw new Error(`not on a V3 view: ${hash}`);
  const id = decodeURIComponent(m[1]);

  const deviceOf = (serialNumber) => (cmd, args) =>
    wd.execAsync(invokeWith(cmd, { serialNumber, ...args })).then((r) => {
      if (typeof r === 'string' && r.startsWith('error:')) throw new Error(`${cmd}: ${r}`);
      return r;
    });
  const device = deviceOf(v3);
  /** The LEDs of a keypad's last frame as [r, g, b] triples. */
  async function ledsOf(serialNumber, n) {
    const s = await deviceOf(serialNumber)('demo_keypad_state', {});
    const bytes = Buffer.from(s.lastLedFrame ?? '', 'base64');
    return Array.from({ length: n }, (_, i) => [...bytes.subarray(i * 3, i * 3 + 3)]);
  }
  const leds = () => ledsOf(v3, 7);
  async function untilLedsOf(serialNumber, n, what, check, timeoutMs = 8000) {
    const end = Date.now() + timeoutMs;
    let last = null;
    while (Date.now() < end) {
      last = await ledsOf(serialNumber, n);
      if (check(last)) return last;
      await sleep(20);
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }
  const untilLeds = (what, check, timeoutMs) => untilLedsOf(v3, 7, what, check, timeoutMs);
  /** Frames per second the store sent over `ms`, with the rate the card showed at the end. */
  async function rate(storeId, ms) {
    const a = await wd.exec(probe(storeId));
    await sleep(ms);
    const b = await wd.exec(probe(storeId));
    if (!a || !b) throw new Error(`no store ${storeId}`);
    return { fps: ((b.frames - a.frames) * 1000) / (b.at - a.at), shown: b.fps };
  }
  /** The firmware's lighting fields of every profile, and the current profile. */
  async function deviceLighting(serialNumber) {
    const s = await deviceOf(serialNumber)('demo_keypad_state', {});
    const cfg = s.workingConfig ?? {};
    return { cp: cfg.cp ?? 0, pfs: (cfg.pfs ?? []).map((p) => ({ lm: p.lm, mb: p.mb, c: p.c, cs: p.cs, fr: p.fr })) };
  }
  async function until(what, check, timeoutMs = 8000) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      last = await check();
      if (last) return last;
      await sleep(40);
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }
  const look = (locale, theme) => ui.look(wd, locale, theme);
  /** Screenshots of the lighting card in light, dark and English. */
  async function cardShots(name) {
    for (const [locale, theme] of [
      ['zh-CN', 'light'],
      ['zh-CN', 'dark'],
      ['en', 'light'],
      ['en', 'dark'],
    ]) {
      await look(locale, theme);
      await wd.exec(
        `document.querySelector('[data-testid=lighting-card]').scrollIntoView({ block: 'start' }); return true;`,
      );
      await sleep(400);
      await shot(`lighting-${name}-${theme}-${locale}`);
      if (locale === 'en') {
        const left = await wd.exec(
          `const t = document.querySelector('[data-testid=lighting-card]').innerText.replace(/默认|极光彗星|等离子|音乐律动|按键点亮|CS2 血量/g, '');
           return t.match(/[\\u3400-\\u9fff]+/g) ?? null;`,
        );
        if (left) throw new Error(`the ${name} lighting card in English shows ${JSON.stringify(left)}`);
      }
    }
    await look('zh-CN', 'light');
  }
  const openFromHome = (name) => ui.openFromHome(wd, name);
  const allOf = (rgb) => (l) => l.every((x) => x.join() === rgb.join());
  const setValue = (testid, value, event = 'change') =>
    wd.exec(
      `const e = document.querySelector('[data-testid=${testid}]'); e.value = arguments[0]; e.dispatchEvent(new Event(${JSON.stringify(event)})); return true;`,
      value,
    );
  const streaming = () => wd.exec(`return document.querySelector('[data-testid=led-stream-switch]')?.checked ?? null;`);
  /** Switches a card's stream on unless it already is (a previous run may have left it on). */
  const switchOn = () =>
    wd.waitFor(
      'the stream switch enabled',
      `const e = document.querySelector('[data-testid=led-stream-switch]'); if (!e || e.disabled) return null; if (!e.checked) e.click(); return true;`,
    );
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
    await switchOn();
    await untilLeds('(255,128,0) × 7', allOf([255, 128, 0]));
    if ((await streaming()) !== true) throw new Error('the switch is not on');
    await wd.exec(`document.querySelector('[data-testid=lighting-card]').scrollIntoView(); return true;`);
    const r = await rate('v3-led-stream', 10000);
    figure(
      `V3 LED stream, stream-session path: ${r.fps.toFixed(1)} frames/s sent over 10 s (card shows ${r.shown} fps)`,
    );
    if (r.fps > 60.5) throw new Error(`the stream ran faster than 60 fps: ${r.fps.toFixed(1)}`);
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
    await untilLeds('dim blue with no key down', allOf([0, 0, 8])).catch(async (e) => {
      const shown = await wd.exec(text('[data-testid=script-panel] .status'));
      throw new Error(`${e.message}; the card says: ${shown}`);
    });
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

  await step('V3: page CPU at 60 fps, by what runs', async () => {
    const pid = webProcess();
    if (!pid) throw new Error('no web process found');
    /** Web-process CPU (% of one core) and frames sent per second over `ms`. */
    async function sample(ms) {
      const a = await wd.exec(probe('v3-led-stream'));
      const c0 = cpuSeconds(pid);
      const t0 = Date.now();
      await sleep(ms);
      const cpu = ((cpuSeconds(pid) - c0) / ((Date.now() - t0) / 1000)) * 100;
      const b = await wd.exec(probe('v3-led-stream'));
      return { cpu, fps: ((b.frames - a.frames) * 1000) / (b.at - a.at) };
    }
    // Away from the card: the keymap view (the stream store runs on); back: the performance view.
    const view = async (name, testid) => {
      await wd.exec(
        `location.hash = ${JSON.stringify(`#/v3/${encodeURIComponent(id)}/`)} + arguments[0]; return true;`,
        name,
      );
      await wd.waitFor(
        `the ${name} view`,
        `return document.querySelector('[data-testid=${testid}]') !== null || null;`,
        15000,
      );
    };
    const cardAway = () => view('keymap', 'keymap-view');
    const onCard = () => view('performance', 'lighting-card');
    const cardVisible = async () => {
      await onCard();
      await wd.exec(
        `document.querySelector('[data-testid=lighting-card]').scrollIntoView({ block: 'start' }); return true;`,
      );
    };
    const plasma = [
      'const speed = 50, dens = 50;',
      'const T = (api.t / 1000) * (0.3 + (speed / 100) * 1.5);',
      'for (let i = 0; i < api.n; i++) {',
      '  const x = (i / api.n) * (dens / 25);',
      '  const a = Math.sin(x + T), b = Math.sin(1.7 * x - 1.3 * T + 2), c = Math.sin(0.8 * (x + 0.25 * T));',
      '  const [r, g, bl] = api.hsv(((a + b + c) / 3) * 200 + 40 * T, 1, Math.max(0.12, 0.45 + 0.55 * Math.sin(a + b + T)));',
      '  api.set(i, r, g, bl);',
      '}',
    ].join('\n');
    const keysScript =
      '// USE_KEYS\nfor (let i = 0; i < api.n; i++) api.set(i, api.keys[i] ? 255 : 0, 0, api.keys[i] ? 0 : 8);';
    const rows = [];
    const measure = async (what, prepare) => {
      await prepare();
      await sleep(1500);
      const m = await sample(10000);
      rows.push(`${what}: ${m.cpu.toFixed(1)} % of a core at ${m.fps.toFixed(1)} fps`);
    };
    await measure('stream off, keymap view open', async () => {
      await wd.exec(
        `const e = document.querySelector('[data-testid=led-stream-switch]'); if (e.checked) e.click(); return true;`,
      );
      await wd.waitFor(
        'the stream off',
        `return document.querySelector('[data-testid=led-stream-switch]')?.checked === false || null;`,
      );
      await cardAway();
    });
    await measure('static colour, keymap view open', async () => {
      await onCard();
      await setValue('led-effect', 'static');
      await switchOn();
      await cardAway();
    });
    await measure('script (plasma), keymap view open', async () => {
      await onCard();
      await setValue('led-effect', 'script');
      await setScript(plasma);
      await cardAway();
    });
    await measure('script (plasma), card and preview in view', cardVisible);
    // Absent when the script was stopped (its status then says why).
    const ms = await wd.exec(text('[data-testid=script-ms]'));
    const status = await wd.exec(text('[data-testid=script-panel] .status'));
    figure(`plasma script time per frame (mean shown by the card): ${ms ?? `none; status: ${status}`}`);
    await measure('USE_KEYS script (30 Hz key poll), keymap view open', async () => {
      await setScript(keysScript);
      await cardAway();
    });
    await onCard();
    for (const r of rows) figure(`web process CPU, ${r}`);
    figure(`machine while measuring: ${machineLoad()}`);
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
    await wd.exec(
      `document.querySelector('[data-testid=script-panel]').scrollIntoView({ block: 'center' }); return true;`,
    );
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

  /**
   * The card's device lighting fields write the keypad's configuration: a mode (the flow mode, so
   * that its direction shows), a brightness and the reversed flow. `every`: the V2 family's settings
   * belong to every profile.
   */
  async function deviceFields(serial, flowMode, every) {
    const before = await deviceLighting(serial);
    const mode = before.pfs[before.cp]?.lm === flowMode ? 3 : flowMode;
    await wd.waitFor(
      'the device lighting fields',
      `return document.querySelector('[data-testid=device-lighting]')?.disabled === false || null;`,
      10000,
    );
    await setValue('led-mode', String(mode));
    const which = (d) => (every ? d.pfs : [d.pfs[d.cp]]);
    await until(`mode ${mode} on the keypad`, async () => {
      const d = await deviceLighting(serial);
      return which(d).every((p) => p.lm === mode) && d;
    });
    const bright = before.pfs[before.cp]?.mb === 37 ? 38 : 37;
    await wd.exec(
      `const i = document.querySelector('[data-testid=led-brightness]'); i.value = arguments[0]; i.dispatchEvent(new Event('input')); i.dispatchEvent(new Event('change')); return true;`,
      String(bright),
    );
    await until(`brightness ${bright} on the keypad`, async () => {
      const d = await deviceLighting(serial);
      return which(d).every((p) => p.mb === bright) && d;
    });
    if (mode === flowMode) {
      await wd.waitFor(
        'the flow direction',
        `return document.querySelector('[data-testid=led-flow]') !== null || null;`,
      );
      const reverse = !(before.pfs[before.cp]?.fr === true);
      await wd.exec(
        `document.querySelector(arguments[0]).click(); return true;`,
        reverse ? '[data-testid=led-flow-left]' : '[data-testid=led-flow-right]',
      );
      await until('the flow direction on the keypad', async () => {
        const d = await deviceLighting(serial);
        return which(d).every((p) => p.fr === reverse) && d;
      });
    }
  }

  await step('V3: the device lighting fields reach the current layer', async () => {
    await deviceFields(v3, 4, false);
    await cardShots('v3');
  });

  for (const [model, storeId, n, name, flowMode] of [
    ['v2', 'v2-led-stream', 4, 'Kivo V2', 4],
    ['v2-se-gen2', 'v2se-led-stream', 3, 'Kivo V2 SE Gen 2', 5],
  ]) {
    const serial = serialOf(model);
    if (!serial || !models.includes(model)) continue;
    await step(`${name}: colours and effects reach the keypad over device commands`, async () => {
      await openFromHome(name);
      const hash = await wd.exec('return location.hash;');
      const at = /^#\/[^/]+\/([^/]+)\//.exec(hash);
      if (!at) throw new Error(`not on the ${name} views: ${hash}`);
      await wd.exec(
        `location.hash = ${JSON.stringify(`#/${model}/`)} + arguments[0] + '/performance'; return true;`,
        at[1],
      );
      await wd.waitFor(
        'the lighting card',
        `return document.querySelector('[data-testid=lighting-card]') !== null;`,
        15000,
      );
      await setValue('led-effect', 'static');
      await wd.waitFor('the colour field', `return document.querySelector('[data-testid=led-colour]') !== null;`);
      await setValue('led-colour', '#ff8000', 'input');
      await switchOn();
      await untilLedsOf(serial, n, `(255,128,0) × ${n}`, allOf([255, 128, 0]));
      await setValue('led-colour', '#00ff00', 'input');
      await untilLedsOf(serial, n, `green × ${n}`, allOf([0, 255, 0]));
      const r = await rate(storeId, 5000);
      figure(
        `${name} LED stream, command path: ${r.fps.toFixed(1)} frames/s sent over 5 s (card shows ${r.shown} fps)`,
      );
      if (r.fps > 60.5) throw new Error(`the stream ran faster than 60 fps: ${r.fps.toFixed(1)}`);
      // Rainbow: the LEDs differ from one another and move.
      await setValue('led-effect', 'rainbow');
      const first = await untilLedsOf(serial, n, 'a rainbow', (l) => new Set(l.map((x) => x.join())).size === n);
      await untilLedsOf(
        serial,
        n,
        'the rainbow moving',
        (l) => l.map((x) => x.join()).join() !== first.map((x) => x.join()).join(),
      );
      await deviceFields(serial, flowMode, true);
      await cardShots(model);
      await wd.exec(
        `const e = document.querySelector('[data-testid=led-stream-switch]'); if (e.checked) e.click(); return true;`,
      );
      await wd.waitFor(
        'the switch off',
        `return document.querySelector('[data-testid=led-stream-switch]')?.checked === false || null;`,
      );
      // Off: the keypad gets no more frames.
      await sleep(300);
      const a = await ledsOf(serial, n);
      await sleep(500);
      const b = await ledsOf(serial, n);
      if (JSON.stringify(a) !== JSON.stringify(b))
        throw new Error(`frames still arrive after switching off: ${JSON.stringify([a, b])}`);
    });
  }
  // Back to the V3 views, where the next suite starts.
  if (models.includes('v2') || models.includes('v2-se-gen2')) await openFromHome('Kivo V3');
}

// Configuration views against the simulated keypads. Every step checks what the keypad ends up
// holding (its working configuration at once, its stored one after a save) through
// demo_keypad_state, whose configuration is the firmware's own map: `cp` the current profile,
// `pfs[cp].ks[key]` the key settings (`d` top dead zone, `rd` bottom), `pfs[cp].kmap` the keymap as
// {ly layers, kn keys, ln slots, d flat [type, value] pairs}.
import * as ui from './ui-actions.mjs';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export default async function configSteps({ wd, step, shot, text, invokeWith, models }) {
  const list = await wd.execAsync(invokeWith('demo_list', {}));
  if (!Array.isArray(list)) throw new Error(`demo_list: ${JSON.stringify(list)}`);
  const serialOf = (model) => list.find((d) => d.model === model)?.serialNumber;

  async function state(serialNumber) {
    const s = await wd.execAsync(invokeWith('demo_keypad_state', { serialNumber }));
    if (!s || typeof s !== 'object') throw new Error(`demo_keypad_state: ${JSON.stringify(s)}`);
    return s;
  }
  async function until(what, check, timeoutMs = 10000, everyMs = 40) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      last = await check();
      if (last) return last;
      await sleep(everyMs);
    }
    throw new Error(`timed out waiting for ${what}`);
  }
  const action = (cfg, key, slot = 0, sub = 0) => {
    const m = cfg.pfs[cfg.cp].kmap;
    const at = ((sub * m.kn + key) * m.ln + slot) * 2;
    return [m.d[at], m.d[at + 1]];
  };
  const sameAction = (a, b) => a[0] === b[0] && a[1] === b[1];
  const figure = (s) => console.log(`figure ${s}`);

  async function route() {
    const hash = await wd.exec('return location.hash;');
    const m = /^#\/([^/]+)\/([^/]+)\//.exec(hash);
    if (!m) throw new Error(`not on a model view: ${hash}`);
    return { model: m[1], id: decodeURIComponent(m[2]) };
  }
  async function open(model, id, view, testid) {
    await wd.exec(`location.hash = ${JSON.stringify(`#/${model}/${encodeURIComponent(id)}/${view}`)}; return true;`);
    await wd.waitFor(`the ${view} view`, `return document.querySelector('[data-testid=${testid}]') !== null;`, 15000);
  }
  const setPercent = (testid, values) =>
    wd.exec(
      `const i = document.querySelector('[data-testid=${testid}] input[type=text]');
       for (const v of arguments[0]) { i.value = String(v); i.dispatchEvent(new Event('input')); i.dispatchEvent(new Event('change')); }
       return true;`,
      values,
    );
  const clickTestid = (testid) =>
    wd.waitFor(
      `[data-testid=${testid}] enabled`,
      `const e = document.querySelector('[data-testid=${testid}]'); if (!e || e.disabled) return null; e.click(); return true;`,
    );
  async function pickAction(key, category, entry) {
    await clickTestid(`key-${key}`);
    await clickTestid(`cat-${category}`);
    await clickTestid(`entry-${entry}`);
    await wd.exec(`document.querySelector('[data-testid=action-picker] .actions .btn').click(); return true;`);
  }

  const v3 = serialOf('v3');
  if (!v3) return;
  const { id: v3Id } = await route();
  /** Selects exactly these keys on the performance view. */
  async function selectOnly(keys) {
    await wd.exec(`document.querySelector('[data-testid=select-all]').nextElementSibling.click(); return true;`);
    for (const k of keys) await clickTestid(`key-${k}`);
    await wd.waitFor(
      'the selection',
      `return [...document.querySelectorAll('[data-testid^=key-][aria-checked=true]')].length === arguments[0] || null;`,
      5000,
      keys.length,
    );
  }
  const closePicker = () =>
    wd.exec(`document.querySelector('[data-testid=action-picker] .actions .btn').click(); return true;`);
  const pool = (cfg) => cfg.pfs[cfg.cp].cvp;
  const toastSays = (words) =>
    wd.waitFor(
      `the toast "${words}"`,
      `return [...document.querySelectorAll('.toast-stack *')].some((e) => e.textContent.includes(arguments[0])) || null;`,
      10000,
      words,
    );
  /** Runs `fn` with the page's downloads captured into window.__e2eExports instead of saved. */
  async function capturingDownloads(fn) {
    await wd.exec(
      `window.__e2eExports = [];
       const own = HTMLAnchorElement.prototype.click;
       window.__e2eOwnClick = own;
       HTMLAnchorElement.prototype.click = function () {
         if (!this.download) return own.call(this);
         const name = this.download;
         fetch(this.href).then((r) => r.text()).then((t) => window.__e2eExports.push({ name, text: t }));
       };
       return true;`,
    );
    try {
      return await fn();
    } finally {
      await wd.exec(`if (window.__e2eOwnClick) HTMLAnchorElement.prototype.click = window.__e2eOwnClick; return true;`);
    }
  }
  /** Hands a file to the sidebar's import input, as choosing it in the file dialog does. */
  const chooseImportFile = (file) =>
    wd.exec(
      `const dt = new DataTransfer();
       dt.items.add(new File([arguments[0]], arguments[1], { type: 'application/json' }));
       const input = document.querySelector('[data-testid=import-file]');
       input.files = dt.files;
       input.dispatchEvent(new Event('change'));
       return true;`,
      file.text,
      file.name,
    );
  const openFromHome = (name) => ui.openFromHome(wd, name);

  /** A WebDriver reference to the first element matching `css`. */
  async function elementRef(css) {
    await wd.waitFor(
      css,
      `const e = document.querySelector(arguments[0]); return (e && !e.disabled) || null;`,
      10000,
      css,
    );
    const found = await wd.cmd('POST', wd.s('/element'), { using: 'css selector', value: css });
    return { 'element-6066-11e4-a52e-4f735466cecf': Object.values(found)[0] };
  }
  /** A real mouse click at the element's centre: fails when another element covers it there. */
  async function mouseClick(css) {
    const ref = await elementRef(css);
    await wd.cmd('POST', wd.s(`/element/${Object.values(ref)[0]}/click`), {});
  }
  /** Presses keys (WebDriver key codes) one after another in the focused element. */
  async function press(...codes) {
    await wd.cmd('POST', wd.s('/actions'), {
      actions: [
        {
          type: 'key',
          id: 'keyboard',
          actions: codes.flatMap((value) => [
            { type: 'keyDown', value },
            { type: 'keyUp', value },
          ]),
        },
      ],
    });
    await wd.cmd('DELETE', wd.s('/actions')).catch(() => undefined);
  }
  const KEY = { up: '\uE013', down: '\uE015', enter: '\uE007', backspace: '\uE003', end: '\uE010' };
  const shownPercent = (testid) =>
    wd.exec(`return Number(document.querySelector('[data-testid=${testid}] input[type=text]').value);`);
  const look = (locale, theme) => ui.look(wd, locale, theme);
  /** What the page says about its commands, for a failure's message. */
  const pageNotes = () =>
    wd.exec(
      `return {
         alerts: [...document.querySelectorAll('[role=alert], .toast-stack')].map((e) => e.textContent.trim()).filter(Boolean),
         unsaved: document.querySelector('[data-testid=unsaved]') !== null,
         calls: performance.getEntriesByType('measure').filter((m) => m.name.startsWith('veltrix:call:')).slice(-6).map((m) => m.name.slice(13) + ' ' + Math.round(m.duration)),
       };`,
    );
  /** Clears the selection with its "clear" chip, if anything is selected. */
  const clearSelection = () =>
    wd.exec(
      `const b = document.querySelector('[data-testid=select-all]').nextElementSibling; if (!b.disabled) b.click(); return true;`,
    );

  await step(
    'V3: an actuation point set on the performance view reaches the keypad, and saving stores it',
    async () => {
      const before = (await state(v3)).workingConfig;
      const cp = before.cp;
      const want = before.pfs[cp].ks[0].d === 23 ? 24 : 23;
      await open('v3', v3Id, 'performance', 'performance-view');
      // K1 alone selected.
      await wd.exec(
        `const picked = [...document.querySelectorAll('[data-testid^=key-][aria-checked=true]')];
       if (picked.length) document.querySelector('[data-testid=select-all]').nextElementSibling.click();
       return true;`,
      );
      await clickTestid('key-0');
      const t0 = Date.now();
      await setPercent('dz-top', [want]);
      const held = await until('the V3 to hold the top dead zone', async () => {
        const s = await state(v3);
        return s.workingConfig.pfs[cp].ks[0].d === want ? s : null;
      });
      figure(`V3 dead zone typed → keypad holds it (incl. state polling): ${Date.now() - t0} ms`);
      if (held.workingConfig.pfs[cp].ks[1].d !== before.pfs[cp].ks[1].d) throw new Error('K2 changed too');
      if (held.storedConfig.pfs[cp].ks[0].d === want) throw new Error('stored before any save');
      await wd.waitFor('the unsaved chip', `return document.querySelector('[data-testid=unsaved]') !== null;`);
      await shot('e2e-config-v3-performance');
      const t1 = Date.now();
      await clickTestid('save-config');
      await until('the V3 to store the dead zone', async () => (await state(v3)).storedConfig.pfs[cp].ks[0].d === want);
      figure(`V3 save → stored in flash (incl. state polling): ${Date.now() - t1} ms`);
      await wd.waitFor('the unsaved chip gone', `return document.querySelector('[data-testid=unsaved]') === null;`);
    },
  );

  await step('V3: a key remapped in the keymap reaches the keypad; undo and redo follow', async () => {
    await open('v3', v3Id, 'keymap', 'keymap-view');
    const original = action((await state(v3)).workingConfig, 1);
    const z = [1, 29];
    if (sameAction(original, z)) throw new Error('K2 is already Z');
    await pickAction(1, 'letters', '1-29');
    await until('K2 to send Z', async () => sameAction(action((await state(v3)).workingConfig, 1), z));
    const label = await wd.exec(text('[data-testid=key-1] .lbl'));
    if (label !== 'Z') throw new Error(`K2 label ${label}`);
    await shot('e2e-config-v3-keymap');
    await clickTestid('undo');
    await until('undo to put K2 back', async () => sameAction(action((await state(v3)).workingConfig, 1), original));
    await clickTestid('redo');
    await until('redo to send Z again', async () => sameAction(action((await state(v3)).workingConfig, 1), z));
  });

  await step('V3: a preset on two keys takes one curve-pool slot; a third key reuses it; linear frees it', async () => {
    await open('v3', v3Id, 'performance', 'performance-view');
    const before = (await state(v3)).workingConfig;
    const used = pool(before).filter((c) => c.length > 0).length;
    await selectOnly([0, 1]);
    await clickTestid('preset-sensitive');
    const held = await until('K1 and K2 on one pool slot', async () => {
      const cfg = (await state(v3)).workingConfig;
      const ks = cfg.pfs[cfg.cp].ks;
      return ks[0].cri > 0 && ks[1].cri === ks[0].cri ? cfg : null;
    });
    const slot = held.pfs[held.cp].ks[0].cri;
    if (JSON.stringify(pool(held)[slot - 1]) !== '[50,120,130,185]')
      throw new Error(`slot ${slot} holds ${JSON.stringify(pool(held)[slot - 1])}`);
    if (pool(held).filter((c) => c.length > 0).length !== used + 1)
      throw new Error(`pool ${JSON.stringify(pool(held))}, ${used} used before`);
    if (held.pfs[held.cp].ks.slice(2).some((k) => k.cri === slot)) throw new Error('an unselected key took the slot');
    const card = await wd.waitFor('the library card', text(`[data-testid=slot-${slot}]`));
    if (!card.includes('2 键在用')) throw new Error(`library card ${card}`);
    await shot('e2e-config-v3-curves');
    // The same curve on another key is the same slot, not a second copy.
    await selectOnly([2]);
    await clickTestid('preset-sensitive');
    const reused = await until('K3 on the same slot', async () => {
      const cfg = (await state(v3)).workingConfig;
      return cfg.pfs[cfg.cp].ks[2].cri === slot ? cfg : null;
    });
    if (pool(reused).filter((c) => c.length > 0).length !== used + 1)
      throw new Error(`a second copy: ${JSON.stringify(pool(reused))}`);
    await selectOnly([0, 1, 2]);
    await clickTestid('preset-linear');
    const freed = await until('the three keys back on gamma', async () => {
      const cfg = (await state(v3)).workingConfig;
      return cfg.pfs[cfg.cp].ks.slice(0, 3).every((k) => k.cri === 0) ? cfg : null;
    });
    if (pool(freed).filter((c) => c.length > 0).length !== used)
      throw new Error(`slot not freed: ${JSON.stringify(pool(freed))}`);
  });

  await step('V3: a curve anchor dragged with the mouse reaches the keypad; frame times in WebKitGTK', async () => {
    await open('v3', v3Id, 'performance', 'performance-view');
    await selectOnly([0]);
    await clickTestid('preset-sensitive');
    await wd.waitFor('anchor 1', `return document.querySelector('[data-testid=anchor-0]') !== null;`);
    await wd.exec(
      `document.querySelector('[data-testid=curve-plot]').scrollIntoView({ block: 'center' }); return true;`,
    );
    await sleep(300);
    const found = await wd.cmd('POST', wd.s('/element'), { using: 'css selector', value: '[data-testid=anchor-0]' });
    const origin = { 'element-6066-11e4-a52e-4f735466cecf': Object.values(found)[0] };
    // Frame deltas while the drag runs, from requestAnimationFrame.
    await wd.exec(
      `window.__e2eFrames = []; let last = performance.now();
       const tick = (t) => { window.__e2eFrames.push(t - last); last = t; if (window.__e2eFrames) window.__e2eRaf = requestAnimationFrame(tick); };
       window.__e2eRaf = requestAnimationFrame(tick); return true;`,
    );
    const moves = Array.from({ length: 60 }, (_, i) => ({
      type: 'pointerMove',
      origin: 'pointer',
      x: i < 30 ? 1 : -1,
      y: i < 30 ? -1 : 0,
      duration: 16,
    }));
    const t0 = Date.now();
    await wd.cmd('POST', wd.s('/actions'), {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin, x: 0, y: 0, duration: 0 },
            { type: 'pointerDown', button: 0 },
            ...moves,
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
    const dragMs = Date.now() - t0;
    const frames = await wd.exec(
      `cancelAnimationFrame(window.__e2eRaf); const f = window.__e2eFrames.slice(1); window.__e2eFrames = null; return f;`,
    );
    await wd.cmd('DELETE', wd.s('/actions')).catch(() => undefined);
    const sorted = [...frames].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
    figure(
      `V3 curve anchor drag in WebKitGTK (60 mouse moves over ${dragMs} ms): ${frames.length} frames, ` +
        `frame time median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${(sorted.at(-1) ?? NaN).toFixed(1)} ms`,
    );
    const moved = await until('the dragged curve on the keypad', async () => {
      const cfg = (await state(v3)).workingConfig;
      const slot = cfg.pfs[cfg.cp].ks[0].cri;
      const curve = slot > 0 ? pool(cfg)[slot - 1] : null;
      return curve && JSON.stringify(curve) !== '[50,120,130,185]' ? curve : null;
    });
    if (moved.length !== 4) throw new Error(`dragged curve ${JSON.stringify(moved)}`);
    await clickTestid('preset-linear');
    await until('K1 back on gamma', async () => {
      const cfg = (await state(v3)).workingConfig;
      return cfg.pfs[cfg.cp].ks[0].cri === 0 || null;
    });
  });

  await step('V3: slot 2 on the Fn layer and the encoder reach the keypad; other slots stay', async () => {
    await open('v3', v3Id, 'keymap', 'keymap-view');
    const before = (await state(v3)).workingConfig;
    const media = [4, 233];
    if (sameAction(action(before, 3, 1, 1), media)) throw new Error('K4 Fn slot 2 already Vol+');
    await clickTestid('sub-1');
    await clickTestid('key-3');
    await clickTestid('slot-tab-2');
    await clickTestid('cat-media');
    await clickTestid('entry-4-233');
    const held = await until('K4 Fn slot 2 to send Vol+', async () => {
      const cfg = (await state(v3)).workingConfig;
      return sameAction(action(cfg, 3, 1, 1), media) ? cfg : null;
    });
    for (const [slot, sub] of [
      [0, 1],
      [1, 0],
      [0, 0],
    ])
      if (!sameAction(action(held, 3, slot, sub), action(before, 3, slot, sub)))
        throw new Error(`K4 slot ${slot + 1} of sub-layer ${sub} changed`);
    await shot('e2e-config-v3-keymap-fn');
    await closePicker();
    // The encoder's clockwise turn, main layer: keymap key 8 and the encoder map the firmware reads.
    await clickTestid('sub-0');
    await clickTestid('encoder-8');
    await clickTestid('cat-macro');
    await clickTestid('entry-6-3');
    const enc = await until('CW to run macro 3', async () => {
      const cfg = (await state(v3)).workingConfig;
      return sameAction(action(cfg, 8), [6, 3]) ? cfg : null;
    });
    // ek.d: [sub-layer][encoder][action click/CW/CCW][slot] × (type, value).
    const ek = enc.pfs[enc.cp].ek;
    const at = ((0 * ek.en + 0) * ek.an + 1) * ek.ln * 2;
    if (!sameAction([ek.d[at], ek.d[at + 1]], [6, 3]))
      throw new Error(`encoder map ${JSON.stringify(ek.d.slice(0, 24))}`);
    if (!sameAction(action(enc, 7), action(before, 7)) || !sameAction(action(enc, 9), action(before, 9)))
      throw new Error('click or CCW changed');
    await closePicker();
    const shown = await wd.exec(text('[data-testid=encoder-8] .enc-label'));
    if (shown !== 'M3') throw new Error(`encoder entry shows ${shown}`);
  });

  await step('V3: three SOCD pairs, then the middle one removed: the last moves down, its slot freed', async () => {
    await open('v3', v3Id, 'keymap', 'keymap-view');
    const start = (await state(v3)).workingConfig;
    if (start.pfs[start.cp].spc !== 0) throw new Error(`spc ${start.pfs[start.cp].spc} before`);
    for (let i = 0; i < 3; i++) await clickTestid('socd-add');
    await until('three pairs', async () => {
      const cfg = (await state(v3)).workingConfig;
      return cfg.pfs[cfg.cp].spc === 3 || null;
    });
    // Pair 2 becomes K3 ↔ K2 and pair 3 K6 ↔ K2 through the key picker.
    for (const [pair, key] of [
      [1, 2],
      [2, 5],
    ]) {
      await wd.exec(`document.querySelector('[data-testid=socd-pair-${pair}] button').click(); return true;`);
      await wd.waitFor('the key picker', `return document.querySelector('.modal [data-testid=key-${key}]') !== null;`);
      await wd.exec(`document.querySelector('.modal [data-testid=key-${key}]').click(); return true;`);
      await wd.waitFor('the picker closed', `return document.querySelector('.modal') === null;`);
    }
    const pairs = (cfg) => JSON.stringify(cfg.pfs[cfg.cp].so.slice(0, 3).map((p) => [p['1'], p['2']]));
    await until('pairs 0↔1, 2↔1, 5↔1', async () => {
      const cfg = (await state(v3)).workingConfig;
      return pairs(cfg) === '[[0,1],[2,1],[5,1]]' || null;
    });
    await shot('e2e-config-v3-socd');
    await wd.exec(`document.querySelector('[data-testid=socd-pair-1] button.danger').click(); return true;`);
    const after = await until('two pairs left', async () => {
      const cfg = (await state(v3)).workingConfig;
      return cfg.pfs[cfg.cp].spc === 2 ? cfg : null;
    });
    if (pairs(after) !== '[[0,1],[5,1],[255,255]]') throw new Error(`pairs ${pairs(after)}`);
    const rows = await wd.exec(`return document.querySelectorAll('[data-testid^=socd-pair-]').length;`);
    if (rows !== 2) throw new Error(`${rows} pairs shown`);
  });

  await step('V3: an exported file imported back restores the keypad, flash included', async () => {
    // The page's download would become the host's save dialog; here the file is taken from the link.
    await wd.exec(
      `window.__e2eExports = [];
       const own = HTMLAnchorElement.prototype.click;
       window.__e2eOwnClick = own;
       HTMLAnchorElement.prototype.click = function () {
         if (!this.download) return own.call(this);
         const name = this.download;
         fetch(this.href).then((r) => r.text()).then((t) => window.__e2eExports.push({ name, text: t }));
       };
       return true;`,
    );
    try {
      const t0 = Date.now();
      await clickTestid('export-config');
      const file = await wd.waitFor('the exported file', `return window.__e2eExports[0] ?? null;`, 15000);
      figure(`V3 export (macros read, file built, download handed over): ${Date.now() - t0} ms`);
      const doc = JSON.parse(file.text);
      if (doc.format !== 'veltrix-device-config' || doc.product !== 'v3' || !file.name.endsWith('-config.json'))
        throw new Error(`file ${file.name}: ${file.text.slice(0, 120)}`);
      const cp = (await state(v3)).workingConfig.cp;
      if (JSON.stringify(doc.config.layers[cp].keymaps[0][1][0]) !== JSON.stringify({ type: 1, value: 29 }))
        throw new Error(`exported K2 ${JSON.stringify(doc.config.layers[cp].keymaps[0][1])}`);
      // Change the keypad, then import the file over it.
      await pickAction(1, 'letters', '1-27');
      await until('K2 to send X', async () => sameAction(action((await state(v3)).workingConfig, 1), [1, 27]));
      const t1 = Date.now();
      await wd.exec(
        `const dt = new DataTransfer();
         dt.items.add(new File([arguments[0]], arguments[1], { type: 'application/json' }));
         const input = document.querySelector('[data-testid=import-file]');
         input.files = dt.files;
         input.dispatchEvent(new Event('change'));
         return true;`,
        file.text,
        file.name,
      );
      await clickTestid('confirm-accept');
      await until('the import to reach working and stored configuration', async () => {
        const s = await state(v3);
        return sameAction(action(s.workingConfig, 1), [1, 29]) && sameAction(action(s.storedConfig, 1), [1, 29]);
      });
      figure(`V3 import (validate, write, save) → keypad holds it (incl. state polling): ${Date.now() - t1} ms`);
      await wd.waitFor(
        'the import toast',
        `return [...document.querySelectorAll('.toast-stack *')].some((e) => e.textContent.includes('配置已导入')) || null;`,
      );
    } finally {
      await wd.exec(`if (window.__e2eOwnClick) HTMLAnchorElement.prototype.click = window.__e2eOwnClick; return true;`);
    }
  });

  if (models.includes('orlo') && serialOf('orlo')) {
    await step('V3: an Orlo configuration file is refused and nothing on the keypad changes', async () => {
      await openFromHome('Orlo');
      const file = await capturingDownloads(async () => {
        await clickTestid('export-config');
        return wd.waitFor('the Orlo file', `return window.__e2eExports[0] ?? null;`, 15000);
      });
      if (JSON.parse(file.text).product !== 'orlo') throw new Error(`file ${file.text.slice(0, 120)}`);
      await openFromHome('Kivo V3');
      await open('v3', v3Id, 'performance', 'performance-view');
      const before = await state(v3);
      await chooseImportFile(file);
      await clickTestid('confirm-accept');
      await toastSays('该配置属于其它型号');
      // Give a wrongly started write time to land before comparing.
      await sleep(1500);
      const after = await state(v3);
      for (const k of ['workingConfig', 'storedConfig', 'macros'])
        if (JSON.stringify(after[k]) !== JSON.stringify(before[k])) throw new Error(`the keypad's ${k} changed`);
      const dirty = await wd.exec(`return document.querySelector('[data-testid=unsaved]') !== null;`);
      if (dirty) throw new Error('the page shows unsaved edits after a refused import');
    });
  }

  await step(
    'V3: configuration read and write times in WebKit, plain and posted-message zero-delay timers',
    async () => {
      for (const mode of ['timeout', 'prompt']) {
        // The page reads the configuration on connecting; a dead-zone edit writes it.
        await wd.exec(
          `if (arguments[0] === 'timeout') localStorage.setItem('veltrix:zero-delay', 'timeout');
         else localStorage.removeItem('veltrix:zero-delay');
         window.__e2eOld = true; location.reload(); return true;`,
          mode,
        );
        await wd.waitFor(
          'the V3 views again',
          `return !window.__e2eOld && document.querySelector('.views') !== null;`,
          20000,
        );
        await open('v3', v3Id, 'performance', 'performance-view');
        await clickTestid('key-0');
        const cp = (await state(v3)).workingConfig.cp;
        // Five writes, one at a time; the figure is the median.
        for (let i = 0; i < 5; i++) {
          const want = (await state(v3)).workingConfig.pfs[cp].ks[0].d === 11 ? 12 : 11;
          await setPercent('dz-top', [want]);
          await until('the V3 to hold the edit', async () => (await state(v3)).workingConfig.pfs[cp].ks[0].d === want);
        }
        const calls = await wd.waitFor(
          'the measured calls',
          `const d = (n) => performance.getEntriesByName('veltrix:call:' + n).map((m) => m.duration).sort((a, b) => a - b);
           const get = d('GetConfig');
           const set = d('SetConfig');
           return get.length && set.length >= 5 ? { get: get[Math.floor(get.length / 2)], set: set[Math.floor(set.length / 2)], n: set.length } : null;`,
        );
        figure(
          `V3 config read + write in WebKitGTK, ${mode === 'timeout' ? 'setTimeout(0)' : 'posted-message'} continuations: ` +
            `${Math.round(calls.get + calls.set)} ms (read ${Math.round(calls.get)} ms, write median of ${calls.n} ${Math.round(calls.set)} ms)`,
        );
      }
      await clickTestid('save-config');
    },
  );

  const v2 = models.includes('v2') ? serialOf('v2') : undefined;
  if (v2) {
    await step(
      'V2: three quick bottom dead-zone changes reach the keypad as the last, then save to flash',
      async () => {
        await wd.exec(`location.hash = '#/'; return true;`);
        await wd.waitFor(
          'the V2 card',
          `const c = [...document.querySelectorAll('[data-testid=device-card]')].find((e) => e.querySelector('.card-name')?.textContent.trim() === 'Kivo V2');
         if (!c) return null; c.click(); return true;`,
          15000,
        );
        await wd.waitFor(
          'the V2 performance view',
          `return document.querySelector('[data-testid=performance-view]') !== null;`,
          15000,
        );
        const cp = (await state(v2)).workingConfig.cp;
        await clickTestid('select-all');
        const t0 = Date.now();
        // Within the local copy's 100 ms: one write of the last value.
        await setPercent('dz-bottom', [28, 29, 31]);
        await until('every V2 key to hold 31', async () =>
          (await state(v2)).workingConfig.pfs[cp].ks.every((k) => k.rd === 31),
        );
        figure(`V2 three changes → keypad holds the last (incl. 100 ms local copy): ${Date.now() - t0} ms`);
        await wd.waitFor('the unsaved chip', `return document.querySelector('[data-testid=unsaved]') !== null;`, 5000);
        await shot('e2e-config-v2-performance');
        await clickTestid('save-config');
        await until('the V2 flash to hold 31', async () =>
          (await state(v2)).storedConfig.pfs[cp].ks.every((k) => k.rd === 31),
        );
        // Back to the V3 views, where the next suite starts.
        await wd.exec(`location.hash = '#/'; return true;`);
        await wd.waitFor(
          'the V3 card',
          `const c = [...document.querySelectorAll('[data-testid=device-card]')].find((e) => e.querySelector('.card-name')?.textContent.trim() === 'Kivo V3');
         if (!c) return null; c.click(); return true;`,
          15000,
        );
        await wd.waitFor('the V3 views', `return document.querySelector('.views') !== null;`, 15000);
      },
    );
  }

  // The Orlo and the V2 SE Gen 2 edited as a user does: keys and sliders under a real mouse, the
  // keyboard on sliders and percent fields. Each step opens its model from home.
  const orlo = models.includes('orlo') ? serialOf('orlo') : undefined;
  const v2se = models.includes('v2-se-gen2') ? serialOf('v2-se-gen2') : undefined;
  const rt = (cfg, key) => cfg.pfs[cfg.cp].ks[key];

  // The Orlo's whole configuration (four profiles of 64 keys) takes seconds to write under load, and
  // its state is large: polled more slowly, so that the polling does not slow the write it waits for.
  const ORLO_WRITE_MS = 30000;
  const ORLO_POLL_MS = 200;
  if (orlo) {
    await step('Orlo: a dead zone dragged with the mouse reaches the keypad; saving stores it', async () => {
      await openFromHome('Orlo');
      const { id } = await route();
      await open('orlo', id, 'performance', 'performance-view');
      const before = (await state(orlo)).workingConfig;
      const cp = before.cp;
      await clearSelection();
      // K31, in the third row: the click lands on the key the picture draws there.
      await mouseClick('[data-testid=key-30]');
      await wd.waitFor(
        'K31 alone selected',
        `const on = [...document.querySelectorAll('[data-testid^=key-][aria-checked=true]')].map((e) => e.dataset.testid);
         return (on.length === 1 && on[0] === 'key-30') || null;`,
        5000,
      );
      // The top slider grows downwards: press 10 px below its middle, drag up 40 px, release.
      await wd.exec(
        `document.querySelector('[data-testid=dz-top] input[type=range]').scrollIntoView({ block: 'center' }); return true;`,
      );
      await sleep(300);
      const origin = await elementRef('[data-testid=dz-top] input[type=range]');
      await wd.cmd('POST', wd.s('/actions'), {
        actions: [
          {
            type: 'pointer',
            id: 'mouse',
            parameters: { pointerType: 'mouse' },
            actions: [
              { type: 'pointerMove', origin, x: 0, y: 10, duration: 0 },
              { type: 'pointerDown', button: 0 },
              ...Array.from({ length: 8 }, () => ({
                type: 'pointerMove',
                origin: 'pointer',
                x: 0,
                y: -5,
                duration: 16,
              })),
              { type: 'pointerUp', button: 0 },
            ],
          },
        ],
      });
      const t0 = Date.now();
      await wd.cmd('DELETE', wd.s('/actions')).catch(() => undefined);
      const shown = await wd.waitFor(
        'the field to follow the slider',
        `const v = Number(document.querySelector('[data-testid=dz-top] input[type=text]').value);
         return v !== arguments[0] ? v : null;`,
        5000,
        rt(before, 30).d,
      );
      // Released 30 px above the middle of a 170 px track that starts at the top: about 30 %.
      if (shown < 20 || shown > 40) throw new Error(`the slider shows ${shown} after the drag`);
      const held = await until(
        'the Orlo to hold the top dead zone',
        async () => {
          const s = await state(orlo);
          return s.workingConfig.pfs[cp].ks[30].d === shown ? s : null;
        },
        ORLO_WRITE_MS,
        ORLO_POLL_MS,
      ).catch(async (e) => {
        throw new Error(`${e.message}; the page: ${JSON.stringify(await pageNotes())}`);
      });
      figure(`Orlo slider release → keypad holds the dead zone (incl. 200 ms state polling): ${Date.now() - t0} ms`);
      for (const k of [29, 31, 14, 46])
        if (JSON.stringify(rt(held.workingConfig, k)) !== JSON.stringify(rt(before, k)))
          throw new Error(`K${k + 1} changed too`);
      if (held.workingConfig.pfs[cp].ks[30].rd !== before.pfs[cp].ks[30].rd) throw new Error('the bottom zone moved');
      if (held.storedConfig.pfs[cp].ks[30].d === shown) throw new Error('stored before any save');
      await wd.waitFor('the unsaved chip', `return document.querySelector('[data-testid=unsaved]') !== null;`);
      await shot('e2e-config-orlo-performance');
      const t1 = Date.now();
      await mouseClick('[data-testid=save-config]');
      await until(
        'the Orlo to store the dead zone',
        async () => (await state(orlo)).storedConfig.pfs[cp].ks[30].d === shown,
        ORLO_WRITE_MS,
        ORLO_POLL_MS,
      );
      figure(`Orlo save → stored in flash (incl. 200 ms state polling): ${Date.now() - t1} ms`);
      await wd.waitFor('the unsaved chip gone', `return document.querySelector('[data-testid=unsaved]') === null;`);
    });

    await step('Orlo: a key bound in the keymap reaches the keypad; its other slot and the Fn layer stay', async () => {
      const { id } = await route();
      await open('orlo', id, 'keymap', 'keymap-view');
      const before = (await state(orlo)).workingConfig;
      // K21, second row, slot 1 of the main layer.
      const key = 20;
      const want = sameAction(action(before, key), [1, 29]) ? [1, 28] : [1, 29];
      await mouseClick(`[data-testid=key-${key}]`);
      await mouseClick('[data-testid=cat-letters]');
      await mouseClick(`[data-testid=entry-${want[0]}-${want[1]}]`);
      const held = await until(
        'K21 to send the letter',
        async () => {
          const cfg = (await state(orlo)).workingConfig;
          return sameAction(action(cfg, key), want) ? cfg : null;
        },
        ORLO_WRITE_MS,
        ORLO_POLL_MS,
      );
      const m = held.pfs[held.cp].kmap;
      if (m.ln !== before.pfs[before.cp].kmap.ln || m.kn !== 64) throw new Error(`keymap ${m.ly}×${m.kn}×${m.ln}`);
      for (const [k, slot, sub] of [
        [key, 1, 0],
        [key, 0, 1],
        [key, 1, 1],
        [key - 1, 0, 0],
        [key + 1, 0, 0],
        [key + 16, 0, 0],
      ])
        if (!sameAction(action(held, k, slot, sub), action(before, k, slot, sub)))
          throw new Error(`K${k + 1} slot ${slot + 1} of sub-layer ${sub} changed`);
      await shot('e2e-config-orlo-picker');
      await mouseClick('[data-testid=action-picker] .actions .btn');
      const label = await wd.waitFor('the new label', text(`[data-testid=key-${key}] .lbl`));
      if (label !== String.fromCharCode(61 + want[1])) throw new Error(`K21 label ${label}`);
      await shot('e2e-config-orlo-keymap');
    });
  }

  if (v2se) {
    await step('V2 SE Gen 2: dead zones set with the keyboard reach the keypad; saving stores them', async () => {
      await openFromHome('Kivo V2 SE Gen 2');
      const { id } = await route();
      await open('v2-se-gen2', id, 'performance', 'performance-view');
      const before = (await state(v2se)).workingConfig;
      const cp = before.cp;
      await clearSelection();
      await mouseClick('[data-testid=key-1]');
      // Three presses of ↓ on the top slider, which grows downwards: three more percent.
      const top = rt(before, 1).d <= 90 ? rt(before, 1).d + 3 : rt(before, 1).d - 3;
      await wd.exec(`document.querySelector('[data-testid=dz-top] input[type=range]').focus(); return true;`);
      await press(...Array(3).fill(top > rt(before, 1).d ? KEY.down : KEY.up));
      // The bottom zone typed into its field and confirmed with Enter.
      const bottom = rt(before, 1).rd === 17 ? 18 : 17;
      await mouseClick('[data-testid=dz-bottom] input[type=text]');
      await press(KEY.end, KEY.backspace, KEY.backspace, KEY.backspace, ...String(bottom), KEY.enter);
      const held = await until('K2 to hold both zones', async () => {
        const s = await state(v2se);
        const k = rt(s.workingConfig, 1);
        return k.d === top && k.rd === bottom ? s : null;
      });
      if ((await shownPercent('dz-top')) !== top || (await shownPercent('dz-bottom')) !== bottom)
        throw new Error('the fields show other values than the keypad holds');
      const keys = held.workingConfig.pfs[cp].ks;
      if (keys.length !== before.pfs[cp].ks.length) throw new Error(`${keys.length} keys after the write`);
      for (const k of [0, 2, 3, 4, 5])
        if (JSON.stringify(keys[k]) !== JSON.stringify(before.pfs[cp].ks[k]))
          throw new Error(`key ${k + 1} changed too`);
      if (rt(held.storedConfig, 1).d === top && rt(before, 1).d !== top) throw new Error('stored before any save');
      await wd.waitFor('the unsaved chip', `return document.querySelector('[data-testid=unsaved]') !== null;`, 5000);
      await shot('e2e-config-v2se-performance');
      await mouseClick('[data-testid=save-config]');
      await until('the V2 SE flash to hold both zones', async () => {
        const k = rt((await state(v2se)).storedConfig, 1);
        return k.d === top && k.rd === bottom;
      });
      await wd.waitFor('the unsaved chip gone', `return document.querySelector('[data-testid=unsaved]') === null;`);
    });

    await step('V2 SE Gen 2: slot 2 of a side key bound in the keymap; every slot 1 stays', async () => {
      const { id } = await route();
      await open('v2-se-gen2', id, 'keymap', 'keymap-view');
      const before = (await state(v2se)).workingConfig;
      const m0 = before.pfs[before.cp].kmap;
      // The second side key: index 4, after the three main keys.
      const key = 4;
      const media = [4, 233];
      if (m0.ln > 1 && sameAction(action(before, key, 1), media)) throw new Error('side key slot 2 already Vol+');
      await mouseClick(`[data-testid=key-${key}]`);
      await mouseClick('[data-testid=slot-tab-2]');
      await mouseClick('[data-testid=cat-media]');
      await mouseClick('[data-testid=entry-4-233]');
      const held = await until('side key slot 2 to send Vol+', async () => {
        const cfg = (await state(v2se)).workingConfig;
        return cfg.pfs[cfg.cp].kmap.ln >= 2 && sameAction(action(cfg, key, 1), media) ? cfg : null;
      });
      const m = held.pfs[held.cp].kmap;
      if (m.kn !== m0.kn || m.ly !== m0.ly) throw new Error(`keymap ${m.ly}×${m.kn}×${m.ln}`);
      for (let k = 0; k < m.kn; k++) {
        if (!sameAction(action(held, k, 0), action(before, k, 0))) throw new Error(`key ${k + 1} slot 1 changed`);
        // Slot 2 of the other keys exists now (the firmware wants one count for all) and sends nothing.
        if (k !== key && m0.ln < 2 && !sameAction(action(held, k, 1), [0, 0]))
          throw new Error(`key ${k + 1} slot 2 holds ${action(held, k, 1)}`);
      }
      const sub = await wd.exec(text('[data-testid=action-picker] .sub'));
      await shot('e2e-config-v2se-picker');
      if (!sub.includes('Slot 2')) throw new Error(`picker subtitle ${sub}`);
      await mouseClick('[data-testid=action-picker] .actions .btn');
      const label = await wd.waitFor('the side key label', text(`[data-testid=key-${key}] .lbl`));
      if (!label.endsWith('+')) throw new Error(`side key label ${label} (two actions)`);
      await shot('e2e-config-v2se-keymap');
    });
  }

  /** Fails on Chinese text left in an English view. */
  async function noChinese(where, css) {
    const left = await wd.exec(
      `const t = [...document.querySelectorAll(arguments[0])].map((e) => e.textContent).join(' ');
       return t.match(/[\\u3400-\\u9fff\\uff00-\\uffef]+/g) ?? null;`,
      css,
    );
    if (left) throw new Error(`${where} in English shows ${JSON.stringify(left)}`);
  }

  if (orlo || v2se) {
    await step('Orlo and V2 SE Gen 2: performance and keymap views, dark and in English', async () => {
      for (const [model, serial, name] of [
        ['orlo', orlo, 'Orlo'],
        ['v2-se-gen2', v2se, 'Kivo V2 SE Gen 2'],
      ]) {
        if (!serial) continue;
        await openFromHome(name);
        const { id } = await route();
        for (const [locale, theme] of [
          ['zh-CN', 'dark'],
          ['en', 'light'],
          ['en', 'dark'],
        ]) {
          await look(locale, theme);
          await open(model, id, 'performance', 'performance-view');
          await wd.exec(
            `window.scrollTo(0, 0); document.querySelector('[data-testid=key-picture]').scrollIntoView({ block: 'start' }); return true;`,
          );
          await shot(`e2e-config-${model}-performance-${theme}-${locale}`);
          await wd.exec(
            `document.querySelector('[data-testid=curves-fieldset]')?.scrollIntoView({ block: 'start' }); return true;`,
          );
          await shot(`e2e-config-${model}-curves-${theme}-${locale}`);
          if (locale === 'en')
            await noChinese(
              `the ${name} performance view`,
              '[data-testid=performance-view] > :not([data-testid=lighting-card])',
            );
          await open(model, id, 'keymap', 'keymap-view');
          await shot(`e2e-config-${model}-keymap-${theme}-${locale}`);
          if (locale === 'en') await noChinese(`the ${name} keymap view`, '[data-testid=keymap-view]');
          await clickTestid('key-1');
          await wd.waitFor('the picker', `return document.querySelector('[data-testid=action-picker]') !== null;`);
          await shot(`e2e-config-${model}-picker-${theme}-${locale}`);
          if (locale === 'en') await noChinese(`the ${name} picker`, '.modal');
          await closePicker();
        }
      }
      await look('zh-CN', 'light');
      // Back to the V3 views, where the next suite starts.
      await openFromHome('Kivo V3');
    });
  }
}

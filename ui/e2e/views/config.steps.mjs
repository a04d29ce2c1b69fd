// Configuration views against the simulated keypads. Every step checks what the keypad ends up
// holding (its working configuration at once, its stored one after a save) through
// demo_keypad_state, whose configuration is the firmware's own map: `cp` the current profile,
// `pfs[cp].ks[key]` the key settings (`d` top dead zone, `rd` bottom), `pfs[cp].kmap` the keymap as
// {ly layers, kn keys, ln slots, d flat [type, value] pairs}.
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
  async function until(what, check, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      last = await check();
      if (last) return last;
      await sleep(40);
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
}

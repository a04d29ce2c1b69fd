// Device-tool views against the simulated V3 (and the Orlo's monitor): calibration, monitor, on-board
// macros, advanced settings and the developer view's hold-to-confirm. Each step checks the keypad through the
// control surface: demo_keypad_state's configuration is the firmware's own map (`km` keyboard mode,
// `st` sleep time-out, `pme` PC macros), `macros` its eight slots, `role` what it runs.
import { readFileSync } from 'node:fs';
import { URL } from 'node:url';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// What the page's PC-macro executor waits between a TAP's press and release.
const TAP_GAP_MS = Number(
  /export const TAP_GAP_MS = (\d+)/.exec(
    readFileSync(new URL('../../tools/pc-macro-executor.ts', import.meta.url), 'utf8'),
  )?.[1],
);

export default async function toolsSteps({ wd, step, shot, text, invokeWith }) {
  const list = await wd.execAsync(invokeWith('demo_list', {}));
  if (!Array.isArray(list)) throw new Error(`demo_list: ${JSON.stringify(list)}`);
  const v3 = list.find((d) => d.model === 'v3')?.serialNumber;
  if (!v3) return;

  async function state() {
    const s = await wd.execAsync(invokeWith('demo_keypad_state', { serialNumber: v3 }));
    if (!s || typeof s !== 'object') throw new Error(`demo_keypad_state: ${JSON.stringify(s)}`);
    return s;
  }
  /** The keypad's working configuration; without one (off the bus, in its bootloader) says what it is. */
  async function working() {
    const s = await state();
    if (!s.workingConfig)
      throw new Error(`no working configuration: keypad ${s.role}, flash ${JSON.stringify(s.flash)}`);
    return s.workingConfig;
  }
  async function until(what, check, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    let last = null;
    while (Date.now() < end) {
      // The keypad is off the bus for a moment while it re-enumerates; a failed read is retried.
      const v = await check((seen) => (last = seen)).catch((e) => {
        last = e.message;
        return null;
      });
      if (v) return v;
      await sleep(50);
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }
  const figure = (s) => console.log(`figure ${s}`);
  // Every device call waits for the one before to settle and then 30 ms more (the page's command
  // queue), and a poller asks again its interval after an answer: a read takes at least the gap.
  const QUEUE_GAP_MS = 30;
  const ceiling = (askedMs, readMs = QUEUE_GAP_MS) => (1000 / (askedMs + readMs)).toFixed(1);
  /** The monitor's own chips: reads per second over its last two seconds, and the last read's time. */
  async function monitorFigure(name) {
    const rate = await wd.exec(text('[data-testid=rate-chip]'));
    const timing = await wd.exec(text('[data-testid=timing-chip]'));
    const readMs = parseFloat(timing);
    figure(
      `${name} monitor frames per second achieved: ${parseFloat(rate)} (chips: ${rate}, ${timing}); asked every 50 ms ` +
        `(20.0/s), the ${QUEUE_GAP_MS} ms queue gap allows at most ${ceiling(50)}/s (more while a script's key-state ` +
        `reader asks the shared poller every 33 ms: ${ceiling(33)}/s)` +
        (Number.isFinite(readMs) ? `, ${ceiling(50, readMs)}/s at the last read's ${readMs} ms (gap included)` : ''),
    );
  }
  const device = (cmd, args) =>
    wd.execAsync(invokeWith(cmd, { serialNumber: v3, ...args })).then((r) => {
      if (typeof r === 'string' && r.startsWith('error:')) throw new Error(`${cmd}: ${r}`);
      return r;
    });

  const hash = await wd.exec('return location.hash;');
  const m = /^#\/v3\/([^/]+)\//.exec(hash);
  if (!m) throw new Error(`not on a V3 view: ${hash}`);
  const id = decodeURIComponent(m[1]);

  async function open(view, testid) {
    await wd.exec(`location.hash = ${JSON.stringify(`#/v3/${encodeURIComponent(id)}/${view}`)}; return true;`);
    await wd.waitFor(`the ${view} view`, `return document.querySelector('[data-testid=${testid}]') !== null;`, 15000);
  }
  const clickTestid = (testid) =>
    wd.waitFor(
      `[data-testid=${testid}] enabled`,
      `const e = document.querySelector('[data-testid=${testid}]'); if (!e || e.disabled) return null; e.click(); return true;`,
    );
  const labels = () =>
    wd.exec(
      `return [...document.querySelectorAll('[data-testid^=key-]')].filter((k) => /^key-\\d+$/.test(k.dataset.testid)).map((k) => (k.querySelector('.lbl') ?? k).textContent.trim());`,
    );
  /** Sets an input's value the way typing and leaving it does. */
  const type = (selector, value) =>
    wd.exec(
      `const i = document.querySelector(arguments[0]); i.value = arguments[1]; i.dispatchEvent(new Event('input')); i.dispatchEvent(new Event('change')); return true;`,
      selector,
      String(value),
    );

  await step('V3: calibrating the selected keys puts exactly those keys into sampling', async () => {
    await open('calibration', 'calibration-view');
    await wd.waitFor('the first hall status', `return document.querySelector('[data-testid=calib-summary]') !== null;`);
    await wd.exec(
      `const c = document.querySelector('[data-testid=calibrate-selected]').nextElementSibling.nextElementSibling; if (!c.disabled) c.click(); return true;`,
    );
    await clickTestid('key-1');
    await clickTestid('key-4');
    const label = await wd.exec(text('[data-testid=calibrate-selected]'));
    if (label !== '校准选中 (2)') throw new Error(`button ${label}`);
    await clickTestid('calibrate-selected');
    // The labels come from the keypad's own hall-status answer (the control surface has no
    // calibration state of its own to read).
    const seen = await until('K2 and K5 sampling', async () => {
      const l = await labels();
      return l[1]?.includes('采样') && l[4]?.includes('采样') ? l : null;
    });
    const sampling = seen.map((l, i) => (l.includes('采样') ? i : -1)).filter((i) => i >= 0);
    if (JSON.stringify(sampling) !== '[1,4]') throw new Error(`sampling ${JSON.stringify(seen)}`);
    await shot('e2e-tools-calibration');
    // Pressing the keys to the bottom and back lets the firmware finish.
    for (const key of [1, 4]) {
      await device('demo_set_key_travel', { key, travel: 100 });
      await device('demo_set_key_travel', { key, travel: 0 });
    }
  });

  await step('V3: keys moved on the keypad show their travel on the monitor', async () => {
    await open('monitor', 'monitor-view');
    await device('demo_set_key_travel', { key: 0, travel: 75 });
    await device('demo_set_key_travel', { key: 2, travel: 100 });
    const t0 = Date.now();
    await until('75% on K1 and 100% on K3', async (seen) => {
      const l = seen(await labels());
      return l[0]?.startsWith('75%') && l[2]?.startsWith('100%') && l[1]?.startsWith('0%') ? l : null;
    });
    figure(`V3 travel set → shown on the monitor (incl. polling): ${Date.now() - t0} ms`);
    const pressed = await wd.exec(
      `return document.querySelector('[data-testid=key-2]').classList.contains('pressed');`,
    );
    if (!pressed) throw new Error('K3 at the bottom is not marked pressed');
    await sleep(3000);
    await monitorFigure('V3');
    await shot('e2e-tools-monitor');
    await device('demo_set_key_travel', { key: 0, travel: 0 });
    await device('demo_set_key_travel', { key: 2, travel: 0 });
  });

  const orlo = list.find((d) => d.model === 'orlo')?.serialNumber;
  if (orlo) {
    await step('Orlo: a key moved on the keypad shows on its monitor', async () => {
      const records = await wd.execAsync(invokeWith('hid_list_devices', {}));
      const orloId = records.find((r) => r.serialNumber === orlo)?.stableId;
      if (!orloId) throw new Error(`the Orlo is not listed: ${JSON.stringify(records)}`);
      await wd.exec(`location.hash = ${JSON.stringify(`#/orlo/${encodeURIComponent(orloId)}/monitor`)}; return true;`);
      await wd.waitFor(
        'the Orlo monitor',
        `return document.querySelector('[data-testid=monitor-view]') !== null;`,
        15000,
      );
      const set = (travel) =>
        wd.execAsync(invokeWith('demo_set_key_travel', { serialNumber: orlo, key: 1, travel })).then((r) => {
          if (typeof r === 'string' && r.startsWith('error:')) throw new Error(r);
        });
      // At the bottom every trigger curve reads 100%, whatever earlier suites set on this keypad.
      await set(100);
      await until('100% on K2 of the Orlo, marked pressed', async (seen) => {
        const l = seen(await labels());
        const down = await wd.exec(
          `return document.querySelector('[data-testid=key-1]')?.classList.contains('pressed') ?? false;`,
        );
        return l[1]?.startsWith('100%') && down ? l : null;
      });
      await sleep(3000);
      await monitorFigure('Orlo');
      await set(0);
    });
  }

  await step('V3: an on-board macro saved reaches the keypad and shows synced', async () => {
    await open('macros', 'macros-view');
    await wd.waitFor(
      'all slots read',
      `return document.querySelector('[data-testid=slot-7]')?.textContent.includes('未读') === false || null;`,
    );
    await clickTestid('slot-3');
    await wd.waitFor(
      'slot 3 chosen',
      `return document.querySelector('[data-testid=slot-3]').getAttribute('aria-selected') === 'true' || null;`,
    );
    await clickTestid('macro-add');
    await clickTestid('macro-add');
    await type('[data-testid=ins-1] [data-testid=ins-op]', 5);
    await type('[data-testid=ins-1] [data-testid=ins-delay]', 40);
    const unsaved = await wd.exec(text('[data-testid=macro-chip]'));
    if (unsaved !== '未保存') throw new Error(`chip ${unsaved}`);
    await clickTestid('macro-save');
    await wd.waitFor(
      '已同步',
      `return document.querySelector('[data-testid=macro-chip]').textContent.trim() === '已同步' || null;`,
    );
    const slot = await until('slot 4 on the keypad', async () => {
      const s = (await state()).macros[3];
      return Array.isArray(s) && s.length > 0 ? s : null;
    });
    // TAP keyboard A, DELAY 40, END as the firmware keeps them: op, arg1, arg2 (16 bits, low byte first).
    const flat = JSON.stringify(slot);
    if (flat !== '[[4,1,4,0],[5,40,0,0],[0,0,0,0]]') throw new Error(`slot 3 holds ${flat}`);
    await shot('e2e-tools-macros');
  });

  await step('V3: sleep time-out 5 s is stored as 30 s', async () => {
    await open('advanced', 'advanced-view');
    await type('[data-testid=adv-sleep]', 5);
    await until('st = 30', async () => (await working()).st === 30);
    const shown = await wd.exec(`return document.querySelector('[data-testid=adv-sleep]').value;`);
    if (shown !== '30') throw new Error(`input shows ${shown}`);
    await shot('e2e-tools-advanced');
  });

  await step('V3 calibration: hall-status reads per second (developer mode counts them)', async () => {
    await wd.exec(
      `const s = JSON.parse(localStorage.getItem('veltrix:settings:v1') || '{}'); s.developerMode = true; localStorage.setItem('veltrix:settings:v1', JSON.stringify(s)); window.__e2eOld = true; setTimeout(() => location.reload(), 0); return true;`,
    );
    await wd.waitFor('the views again', `return !window.__e2eOld && document.querySelector('.views') !== null;`, 20000);
    await open('calibration', 'calibration-view');
    const count = `return Number(document.querySelector('[data-testid=chip-frames]')?.textContent.slice(1)) || null;`;
    const n0 = await wd.waitFor('the hall-status count', count);
    const t0 = Date.now();
    await sleep(3000);
    const n1 = await wd.exec(count);
    figure(
      `V3 hall-status reads per second achieved: ${(((n1 - n0) * 1000) / (Date.now() - t0)).toFixed(1)}; asked every 200 ms ` +
        `(5.0/s), the ${QUEUE_GAP_MS} ms queue gap allows at most ${ceiling(200)}/s`,
    );
  });

  await step('V3 developer view: releasing the hold early cancels the critical command', async () => {
    await wd.exec(
      `const s = JSON.parse(localStorage.getItem('veltrix:settings:v1') || '{}'); s.developerMode = true; localStorage.setItem('veltrix:settings:v1', JSON.stringify(s)); location.reload(); return true;`,
    );
    await wd.waitFor('the V3 views again', `return document.querySelector('.views') !== null;`, 20000);
    await open('developer', 'developer-view');
    const hold = '[data-testid=dev-erase] [data-testid=hold-button]';
    await wd.waitFor(
      'erase connected',
      `return document.querySelector('[data-testid=dev-erase] [data-testid=ack]')?.disabled === false || null;`,
      15000,
    );
    await wd.exec(`document.querySelector('[data-testid=dev-erase] [data-testid=ack]').click(); return true;`);
    await shot('e2e-tools-developer');
    await wd.waitFor(
      'the hold button enabled',
      `const b = document.querySelector(arguments[0]); return (b && !b.disabled) || null;`,
      5000,
      hold,
    );
    const before = await state();
    // Press, look and release on the page's own clock: with two WebDriver round trips between
    // press and release, a loaded machine once let the 2 s hold complete and the erase went out.
    const during = await wd.execAsync(
      `const done = arguments[arguments.length - 1];
       const b = document.querySelector(arguments[0]);
       b.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
       setTimeout(() => {
         const seen = b.textContent.trim();
         b.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
         done(seen);
       }, 900);`,
      hold,
    );
    if (during !== '继续按住…') throw new Error(`while held: ${during}`);
    // Past the whole hold: nothing was erased and the keypad never left its application.
    await sleep(2500);
    const s = await state();
    if (s.role !== 'application') throw new Error(`keypad ${s.role} after an early release`);
    if (!s.flash.valid || s.flash.bootloaderBoots !== before.flash.bootloaderBoots)
      throw new Error(`the critical command ran after an early release: ${JSON.stringify(s.flash)}`);
    const after = await wd.exec(text(hold));
    if (after !== '按住 2 秒确认') throw new Error(`after release: ${after}`);
    await wd.exec(
      `const s = JSON.parse(localStorage.getItem('veltrix:settings:v1') || '{}'); s.developerMode = false; localStorage.setItem('veltrix:settings:v1', JSON.stringify(s)); return true;`,
    );
    await open('performance', 'performance-view');
  });

  await step('V3: a PC macro bound to a key runs when the keypad reports the key (inject log)', async () => {
    await open('pc-macros', 'pc-macros-view');
    await clickTestid('pcm-add');
    // The newest macro of the stored document is the one just added (TAP A, END).
    const macro = await wd.waitFor(
      'the new macro stored',
      `const d = JSON.parse(localStorage.getItem('veltrix:pc-macros:v1') || '{"macros":[]}'); return d.macros.at(-1) ?? null;`,
    );
    if (JSON.stringify(macro.instructions.map((i) => [i.op, i.arg1, i.arg2])) !== '[[4,1,4],[0,0,0]]')
      throw new Error(`new macro ${JSON.stringify(macro.instructions)}`);
    // Support off: the view offers to turn it on once; the keypad re-enumerates with the inject interface.
    if (!(await working()).pme) {
      await clickTestid('confirm-accept');
      await until('pme on', async () => (await working()).pme === true, 15000);
    }
    await wd.waitFor(
      'reconnected with support on',
      `const e = document.querySelector('[data-testid=pcm-enable]'); return (e && e.checked && !e.disabled) || null;`,
      20000,
    );
    await shot('e2e-tools-pc-macros');
    await open('keymap', 'keymap-view');
    await clickTestid('key-3');
    await clickTestid('cat-pc');
    await clickTestid(`entry-7-${macro.eventId}`);
    // Right after a support toggle (a re-enumeration): twice the usual wait, as for the mode below.
    await until(
      'K4 bound to the PC macro',
      async () => {
        const cfg = await working();
        const m = cfg.pfs[cfg.cp].kmap;
        const at = 3 * m.ln * 2;
        return (m.d[at] === 7 && m.d[at + 1] === macro.eventId) || null;
      },
      20000,
    );
    await wd.exec(`document.querySelector('[data-testid=action-picker] .actions .btn').click(); return true;`);
    const from = (await state()).injectLog.length;
    const t0 = Date.now();
    await device('demo_set_key_travel', { key: 3, travel: 100 });
    await device('demo_set_key_travel', { key: 3, travel: 0 });
    // TAP A: the keyboard report (kind 1, 23 bytes) with usage 4 (byte 2, bit 4), then released.
    const { sent, down, up } = await until('the TAP in the inject log', async (seen) => {
      // Report bytes come as Base64, as every byte string of the control surface.
      const log = seen(
        (await state()).injectLog.slice(from).map((r) => ({ ...r, bytes: [...Buffer.from(r.bytes, 'base64')] })),
      );
      const down = log.findIndex((r) => r.reportId === 1 && r.bytes.length === 23 && r.bytes[2] === 0x10);
      const up = log.findIndex((r, i) => i > down && r.reportId === 1 && r.bytes.every((b) => b === 0));
      return down >= 0 && up > down ? { sent: log, down: log[down], up: log[up] } : null;
    });
    figure(`V3 key reported → PC macro TAP released on the keypad (incl. state polling): ${Date.now() - t0} ms`);
    // Each entry carries `atMs` (a steady clock on the keypad's side) where the simulator stamps it.
    figure(
      typeof down.atMs === 'number' && typeof up.atMs === 'number'
        ? `V3 PC-macro TAP gap achieved: ${(up.atMs - down.atMs).toFixed(1)} ms press → release on the keypad, asked ${TAP_GAP_MS} ms`
        : `V3 PC-macro TAP gap achieved: unavailable (the keypad's inject log has no timestamps), asked ${TAP_GAP_MS} ms`,
    );
    const other = sent.filter((r) => r.reportId !== 1);
    if (other.length) throw new Error(`unexpected reports ${JSON.stringify(other)}`);
    // Support off again, as the suite found the keypad.
    await open('pc-macros', 'pc-macros-view');
    await wd.waitFor(
      'the switch connected',
      `const e = document.querySelector('[data-testid=pcm-enable]'); return (e && !e.disabled) || null;`,
      20000,
    );
    await clickTestid('pcm-enable');
    await until('pme off', async () => (await working()).pme === false, 15000);
    await wd.waitFor(
      'reconnected with support off',
      `const e = document.querySelector('[data-testid=pcm-enable]'); return (e && !e.checked && !e.disabled) || null;`,
      20000,
    );
  });

  // E2E_SHOTS=1: every configuration and tool view of the V3 and the V2, light, dark and English, for
  // looking at (layout, contrast, truncation, focus rings).
  if (process.env.E2E_SHOTS === '1') {
    await step('screenshots of the views: V3 and V2, light, dark and English', async () => {
      const views = ['performance', 'keymap', 'calibration', 'monitor', 'macros', 'advanced', 'developer', 'pc-macros'];
      const looks = [
        ['light', 'zh-CN'],
        ['dark', 'zh-CN'],
        ['light', 'en'],
      ];
      const v2 = list.find((d) => d.model === 'v2')?.serialNumber;
      for (const [theme, locale] of looks) {
        await wd.exec(
          `localStorage.setItem('veltrix:settings:v1', JSON.stringify({ locale: arguments[0], theme: arguments[1], developerMode: true, showAdvancedOptions: true })); window.__e2eOld = true; location.reload(); return true;`,
          locale,
          theme,
        );
        await wd.waitFor(
          'the views again',
          `return !window.__e2eOld && document.querySelector('.views') !== null;`,
          20000,
        );
        for (const [model, serial, name] of [
          ['v3', v3, 'Kivo V3'],
          ['v2', v2, 'Kivo V2'],
        ]) {
          if (!serial) continue;
          await wd.exec(`location.hash = '#/'; return true;`);
          await wd.waitFor(
            `the ${name} card`,
            `const c = [...document.querySelectorAll('[data-testid=device-card]')].find((e) => e.querySelector('.card-name')?.textContent.trim() === arguments[0]);
             if (!c) return null; c.click(); return true;`,
            15000,
            name,
          );
          await wd.waitFor(
            `the ${name} views`,
            `return /^#\\/[^/]+\\/[^/]+\\//.test(location.hash) && document.querySelector('.views') !== null;`,
            15000,
          );
          for (const view of views) {
            await wd.exec(
              `location.hash = location.hash.replace(/^(#\\/[^/]+\\/[^/]+\\/)[^?]*/, '$1' + arguments[0]); return true;`,
              view,
            );
            await sleep(1200);
            await shot(`view-${model}-${view}-${theme}-${locale}`);
          }
        }
      }
      await wd.exec(
        `localStorage.setItem('veltrix:settings:v1', JSON.stringify({ locale: 'zh-CN' })); window.__e2eOld = true; location.reload(); return true;`,
      );
      await wd.waitFor(
        'the views again',
        `return !window.__e2eOld && document.querySelector('.views') !== null;`,
        20000,
      );
      await wd.exec(`location.hash = '#/'; return true;`);
      await wd.waitFor(
        'the V3 card',
        `const c = [...document.querySelectorAll('[data-testid=device-card]')].find((e) => e.querySelector('.card-name')?.textContent.trim() === 'Kivo V3');
         if (!c) return null; c.click(); return true;`,
        15000,
      );
      await wd.waitFor('the V3 views', `return document.querySelector('.views') !== null;`, 15000);
    });
  }

  // Last: the page follows the keypad off the bus and back, which other steps should not wait on.
  await step('V3: 6KRO and back to NKRO each re-enumerate and reconnect, keeping the unsaved edits', async () => {
    await open('advanced', 'advanced-view');
    let st = 45;
    await type('[data-testid=adv-sleep]', st);
    // The step before turned PC-macro support off (a re-enumeration): twice the usual wait.
    await until(`st = ${st}`, async () => (await working()).st === st, 20000);
    await wd.waitFor('unsaved before', `return document.querySelector('[data-testid=unsaved]') !== null;`);
    for (const [mode, km] of [
      ['6KRO', 0],
      ['NKRO', 1],
    ]) {
      const t0 = Date.now();
      await clickTestid(`adv-mode-${mode}`);
      await until(`km = ${km}`, async () => (await working()).km === km, 15000);
      // The mode shows at once; only a page that let go of the old session follows the keypad.
      await wd.waitFor(
        `the page letting go of the session the keypad left (${mode})`,
        `return document.querySelector('[data-testid=not-connected]') !== null || null;`,
        15000,
      );
      await reconnected(mode);
      figure(`V3 → ${mode} until the page is connected again: ${Date.now() - t0} ms`);
      await wd.waitFor(
        `unsaved after the ${mode} reconnect`,
        `return document.querySelector('[data-testid=unsaved]') !== null;`,
        5000,
      );
      const kept = await state();
      if (kept.workingConfig?.km !== km || kept.workingConfig.st !== st || kept.storedConfig.st === st) {
        throw new Error(
          `after ${mode} the keypad holds km ${kept.workingConfig?.km}, working st ${kept.workingConfig?.st}, stored ${kept.storedConfig?.st}`,
        );
      }
      // Connected to the keypad as it is now, not to the session it left: an edit reaches it.
      st += 5;
      await type('[data-testid=adv-sleep]', st);
      await until(`st = ${st} written after the ${mode} reconnect`, async () => (await working()).st === st);
    }
  });

  /** The advanced view connected again with `mode` shown; says what the page shows when it is not. */
  async function reconnected(mode) {
    try {
      await wd.waitFor(
        `reconnected with ${mode} shown`,
        `return document.querySelector('[data-testid=adv-mode-${mode}]')?.checked && !document.querySelector('[data-testid=adv-settings]').disabled || null;`,
        20000,
      );
    } catch (e) {
      const page = await wd
        .exec(
          `return JSON.stringify({ hash: location.hash, banners: document.querySelector('.banners')?.innerText, view: (document.querySelector('.views, [data-testid=not-connected]')?.innerText ?? '').slice(0, 300), calls: performance.getEntriesByType('measure').filter((m) => m.name.startsWith('veltrix:call:')).slice(-6).map((m) => m.name.slice(13) + '@' + Math.round(m.startTime) + '+' + Math.round(m.duration)), now: Math.round(performance.now()) });`,
        )
        .catch((x) => x.message);
      throw new Error(`${e.message}; the page: ${page}`);
    }
  }
}

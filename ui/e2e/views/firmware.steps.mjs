// Firmware upgrade screens against demo keypads plugged in for these steps: the old-firmware V3's
// wizard, a device waiting in each bootloader kind, and the legacy view refusing another model's
// image. Images come from the test-image builder through demo_firmware_image; what each unit
// runs afterwards is read with demo_keypad_state (`role`, `productId`, `flash`).
import * as ui from './ui-actions.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Small images keep the default run short; E2E_FIRMWARE_FIGURES=1 writes 64 KB through one unit of
// each bootloader kind (Halvik, legacy 0xFA00, old V2 0xFE08) for the flash-time figures.
const FIGURES = process.env.E2E_FIRMWARE_FIGURES === '1';
const SMALL = 8 * 1024;
const SIZE = FIGURES ? 64 * 1024 : SMALL;
const KB = `${SIZE / 1024} KB`;
const FLASH_LIMIT_MS = FIGURES ? 300000 : 60000;

export default async function firmwareSteps({ wd, step, shot, invokeWith }) {
  const figure = (s) => console.log(`figure ${s}`);
  const call = (cmd, args) =>
    wd.execAsync(invokeWith(cmd, args)).then((r) => {
      if (typeof r === 'string' && r.startsWith('error:')) throw new Error(`${cmd}: ${r}`);
      return r;
    });
  const state = (serialNumber) => call('demo_keypad_state', { serialNumber });
  async function until(what, check, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    let last = null;
    while (Date.now() < end) {
      const v = await check((seen) => (last = seen)).catch((e) => {
        last = e.message;
        return null;
      });
      if (v) return v;
      await sleep(50);
    }
    const page = await wd
      .exec(`return location.hash + ' | ' + document.querySelector('main')?.innerText;`)
      .catch(() => '?');
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)}); the page: ${page}`);
  }
  const clickTestid = (testid, timeoutMs = 15000) =>
    wd
      .waitFor(
        `[data-testid=${testid}] enabled`,
        `const e = document.querySelector('[data-testid=${testid}]'); if (!e || e.disabled) return null; e.click(); return true;`,
        timeoutMs,
      )
      .catch(async (e) => {
        const page = await wd.exec(`return location.hash + ' | ' + document.querySelector('main')?.innerText;`);
        throw new Error(`${e.message}; the page: ${page}`);
      });
  const go = (hash) => wd.exec(`location.hash = arguments[0]; return true;`, hash);
  const stableId = (pid, serial) => `VID_5D3E&PID_${pid}&SN_${serial}`;
  /** Builds an image on the host and hands it to the view's file input, as a picked file. */
  /** Builds an image with the demo and picks it in the view's file input; checks that the view took it. */
  async function pickImage(image, name, testid = 'fw-file') {
    for (let attempt = 1; ; attempt++) {
      const out = await wd.execAsync(
        `const done = arguments[arguments.length - 1];
         window.__VELTRIX_IPC__.invoke('demo_firmware_image', arguments[0]).then((bytes) => {
           const dt = new DataTransfer();
           dt.items.add(new File([bytes], arguments[1]));
           const input = document.querySelector('[data-testid=' + arguments[2] + ']');
           if (!input) return done('error: no file input');
           input.files = dt.files;
           input.dispatchEvent(new Event('change'));
           done(bytes.length);
         }, (e) => done('error: ' + e));`,
        image,
        name,
        testid,
      );
      if (typeof out === 'string') throw new Error(`picking ${name}: ${out}`);
      try {
        await wd.waitFor(
          `${name} taken`,
          `return [...document.querySelectorAll('[data-testid$=file-name]')].some((e) => e.textContent.includes(arguments[0])) || null;`,
          3000,
          name,
        );
        return;
      } catch (e) {
        // The view can still be settling right after it opened (its first cloud lookup): pick once more.
        if (attempt >= 2) throw e;
      }
    }
  }
  /** Accepts the page's confirmation dialog. */
  const acceptDialog = () => clickTestid('confirm-accept');
  const LOOKS = [
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'light'],
  ];
  async function lookShot(name, selector, locale, theme) {
    await ui.look(wd, locale, theme);
    await wd.exec(`document.querySelector(arguments[0])?.scrollIntoView({ block: 'nearest' }); return true;`, selector);
    await sleep(150);
    await shot(`e2e-firmware-${name}-${theme}-${locale}`);
    if (locale !== 'en') return;
    const left = await wd.exec(
      `return document.querySelector(arguments[0])?.innerText.match(/[\\u3400-\\u9fff]+/g) ?? null;`,
      selector,
    );
    if (left) throw new Error(`the ${name} in English shows ${JSON.stringify(left)}`);
  }
  /** Screenshots of what `selector` shows in light, dark and English; English leaves no Chinese. */
  async function looks(name, selector) {
    for (const [locale, theme] of LOOKS) await lookShot(name, selector, locale, theme);
    await ui.look(wd, 'zh-CN', 'light');
  }
  const dialogOpen = (open) =>
    wd.waitFor(
      `the confirmation ${open ? 'open' : 'closed'}`,
      `return (document.querySelector('[data-testid=confirm-dialog]') !== null) === arguments[0] || null;`,
      10000,
      open,
    );
  /** The confirmation of `testid` in each look (opened after the switch, as a user could), then accepted. */
  async function confirmWithLooks(testid, name) {
    for (const [locale, theme] of LOOKS) {
      await ui.look(wd, locale, theme);
      await clickTestid(testid);
      await dialogOpen(true);
      await lookShot(name, '[data-testid=confirm-dialog]', locale, theme);
      // Cancel: the dialog's first button.
      await wd.exec(`document.querySelector('[data-testid=confirm-dialog] .actions .btn').click(); return true;`);
      await dialogOpen(false);
    }
    await ui.look(wd, 'zh-CN', 'light');
    await clickTestid(testid);
    await acceptDialog();
  }
  const home = await wd.exec('return location.hash;');

  const plugged = [];
  async function plug(model) {
    const p = await call('demo_plug', { model });
    plugged.push(p.serialNumber);
    return p.serialNumber;
  }

  try {
    await step(
      'old-firmware V3: the wizard takes an image, flashes it through the bootloader, and the V3 runs it',
      async () => {
        const sn = await plug('v3-old-fw');
        const id = stableId('F00C', sn);
        // The page backs the configuration up with a download; the file is taken from the link.
        await wd.exec(
          `window.__e2eBackups = [];
         const own = HTMLAnchorElement.prototype.click;
         HTMLAnchorElement.prototype.click = function () {
           if (!this.download) return own.call(this);
           const name = this.download;
           fetch(this.href).then((r) => r.text()).then((t) => window.__e2eBackups.push({ name, text: t }));
         };
         window.__e2eOwnClick = own;
         return true;`,
        );
        await go(`#/v3/${encodeURIComponent(id)}/performance`);
        await wd.waitFor(
          'the upgrade wizard',
          `return document.querySelector('[data-testid=fw-upgrade-wizard]') !== null;`,
          20000,
        );
        const before = await state(sn);
        if (before.flash?.version !== '1.0.6') throw new Error(`flash ${JSON.stringify(before.flash)}`);
        await pickImage(
          { productId: 0xf00c, name: 'Kivo V3', version: '1.0.8', size: SMALL, hex: false },
          'kivo-v3-1.0.8.bin',
        );
        await wd.waitFor('the clean check', `return document.querySelector('[data-testid=fw-clean]') !== null;`);
        await looks('wizard', '[data-testid=fw-upgrade-wizard]');
        await confirmWithLooks('fw-start', 'wizard-confirm');
        const t0 = Date.now();
        const after = await until(
          'the V3 running 1.0.8',
          async (seen) => {
            const s = seen(await state(sn));
            return s.role === 'application' && s.flash?.version === '1.0.8' ? s : null;
          },
          60000,
        );
        figure(
          `wizard upgrade, 8 KB through the Halvik bootloader (confirm → application back): ${Date.now() - t0} ms`,
        );
        if (after.flash.bootloaderBoots < 1) throw new Error(`never in the bootloader: ${JSON.stringify(after.flash)}`);
        await wd.waitFor(
          'the views back, wizard gone',
          `return document.querySelector('[data-testid=fw-upgrade-wizard]') === null && decodeURIComponent(location.hash).includes(${JSON.stringify(`/v3/${id}/`)});`,
          30000,
        );
        const backups = await wd.exec('return window.__e2eBackups;');
        const doc = JSON.parse(backups?.[0]?.text ?? '{}');
        if (doc.format !== 'veltrix-device-config' || doc.product !== 'v3')
          throw new Error(`backup ${JSON.stringify(backups)}`);
        await wd.waitFor(
          'the offer to restore the backup',
          `return document.querySelector('[data-testid=fw-backup-offer]') !== null;`,
          20000,
        );
        await clickTestid('fw-backup-dismiss');
      },
    );

    const kinds = [
      ['bl-v3', 'F00B', 'F00C', 0xf00c, 'Kivo V3', 'Halvik (V3)'],
      ['bl-orlo', 'F009', 'F00A', 0xf00a, 'Orlo', 'Halvik (Orlo, Intel HEX)'],
      ['bl-v2', 'F003', 'F004', 0xf004, 'Kivo V2', 'Halvik (V2)'],
      ['bl-v2-se-gen1', 'F005', 'F006', 0xf006, 'Kivo V2 SE', 'Halvik (V2 SE Gen 1)'],
      ['bl-v2-se-gen2', 'F007', 'F008', 0xf008, 'Kivo V2 SE', 'Halvik (V2 SE Gen 2)'],
    ];
    for (const [model, blPid, appPid, pid, name, label] of kinds) {
      await step(`${model}: the bootloader view writes the image and the unit runs it`, async () => {
        const sn = await plug(model);
        await go(`#/bl/${encodeURIComponent(stableId(blPid, sn))}`);
        await wd.waitFor(
          'the bootloader view',
          `return document.querySelector('[data-testid=bl-view]') !== null;`,
          20000,
        );
        await pickImage(
          { productId: pid, name, version: '2.0.0', size: model === 'bl-v3' ? SIZE : SMALL, hex: model === 'bl-orlo' },
          `${model}.${model === 'bl-orlo' ? 'hex' : 'bin'}`,
        );
        await wd.waitFor('the clean check', `return document.querySelector('[data-testid=fw-clean]') !== null;`);
        if (model === 'bl-v3') await looks('bootloader', '[data-testid=bl-view]');
        if (model === 'bl-v3') await confirmWithLooks('fw-start', 'bootloader-confirm');
        else {
          await clickTestid('fw-start');
          await acceptDialog();
        }
        const t0 = Date.now();
        const s = await until(
          `${model} running 2.0.0`,
          async (seen) => {
            const v = seen(await state(sn));
            return v.role === 'application' && v.flash?.version === '2.0.0' ? v : null;
          },
          FLASH_LIMIT_MS,
        );
        if (model === 'bl-v3')
          figure(`${KB} through ${label} from the bootloader view (confirm → application back): ${Date.now() - t0} ms`);
        if (s.productId !== pid) throw new Error(`runs ${s.productId}, not 0x${appPid}`);
        await wd.waitFor(
          'the view moved to the device',
          `return decodeURIComponent(location.hash).includes(${JSON.stringify(stableId(appPid, sn))});`,
          20000,
        );
      });
    }

    await step(
      'legacy 0xFA00 Orlo bootloader: a V3 image is refused before anything is erased, an Orlo image is written',
      async () => {
        const sn = await plug('bl-legacy-orlo');
        const id = stableId('FA00', sn);
        await go(`#/legacy-upgrade/${encodeURIComponent(id)}?product=orlo&mode=bl`);
        await wd.waitFor(
          'the legacy view',
          `return document.querySelector('[data-testid=legacy-view]') !== null;`,
          20000,
        );
        await pickImage(
          { productId: 0xf00c, name: 'Kivo V3', version: '2.0.0', size: SMALL, hex: false },
          'kivo-v3.bin',
        );
        await wd.waitFor('the clean check', `return document.querySelector('[data-testid=fw-clean]') !== null;`);
        await clickTestid('fw-start');
        const error = await wd.waitFor(
          'the refusal',
          `return document.querySelector('[data-testid=legacy-error]')?.textContent.trim() || null;`,
        );
        if (!error.includes('Kivo V3')) throw new Error(`error ${error}`);
        await looks('legacy-refused', '[data-testid=legacy-view]');
        const untouched = await state(sn);
        if (untouched.role !== 'bootloader' || untouched.flash?.valid || untouched.flash?.productId !== null)
          throw new Error(`the unit was touched: ${JSON.stringify(untouched)}`);
        await pickImage({ productId: 0xf00a, name: 'Orlo', version: '2.0.0', size: SIZE, hex: false }, 'orlo.bin');
        await wd.waitFor('the clean check', `return document.querySelector('[data-testid=fw-clean]') !== null;`);
        const t0 = Date.now();
        await clickTestid('fw-start');
        await until(
          'the Orlo running 2.0.0',
          async (seen) => {
            const v = seen(await state(sn));
            return v.role === 'application' && v.productId === 0xf00a && v.flash?.version === '2.0.0' ? v : null;
          },
          FLASH_LIMIT_MS,
        );
        figure(`${KB} through the legacy 0xFA00 bootloader (click → application back): ${Date.now() - t0} ms`);
        await wd.waitFor('the Orlo views', `return location.hash.includes('/orlo/');`, 20000);
      },
    );

    await step('old V2 0xFE08 bootloader: the legacy view writes a V2 image with the HID IAP protocol', async () => {
      const sn = await plug('bl-legacy-v2');
      await go(`#/legacy-upgrade/${encodeURIComponent(stableId('FE08', sn))}?product=kivo-v2&mode=bl`);
      await wd.waitFor(
        'the legacy view',
        `return document.querySelector('[data-testid=legacy-view]') !== null;`,
        20000,
      );
      await pickImage({ productId: 0xf004, name: 'Kivo V2', version: '2.0.0', size: SIZE, hex: false }, 'kivo-v2.bin');
      await wd.waitFor('the clean check', `return document.querySelector('[data-testid=fw-clean]') !== null;`);
      const t0 = Date.now();
      await clickTestid('fw-start');
      await until(
        'the V2 running 2.0.0',
        async (seen) => {
          const v = seen(await state(sn));
          return v.role === 'application' && v.productId === 0xf004 && v.flash?.version === '2.0.0' ? v : null;
        },
        FLASH_LIMIT_MS,
      );
      figure(`${KB} through the old V2 0xFE08 bootloader (click → application back): ${Date.now() - t0} ms`);
    });
    await step('a new bootloader from the advanced view: the V3 takes it and reports its version', async () => {
      const sn = await plug('v3');
      await go(`#/v3/${encodeURIComponent(stableId('F00C', sn))}/advanced`);
      await wd.waitFor(
        'the bootloader update',
        `return document.querySelector('[data-testid=bl-upgrade]') !== null;`,
        20000,
      );
      await pickImage(
        { productId: 0xf00b, name: 'Kivo V3', version: '3.1.0', size: 16 * 1024, hex: false },
        'kivo-v3-bl-3.1.0.bin',
        'bl-file',
      );
      await wd.waitFor('the picked file', `return document.querySelector('[data-testid=bl-file-name]') !== null;`);
      await looks('bl-update', '[data-testid=bl-upgrade]');
      await confirmWithLooks('bl-start', 'bl-update-confirm');
      const t0 = Date.now();
      // The version is what the keypad answers to a ping once its new bootloader is committed.
      await wd.waitFor(
        'the new bootloader version',
        `return document.querySelector('[data-testid=adv-bl-version]')?.textContent.trim() === '3.1.0' || null;`,
        30000,
      );
      figure(`16 KB bootloader update from the advanced view (confirm → new version reported): ${Date.now() - t0} ms`);
      const s = await state(sn);
      if (s.role !== 'application' || s.flash?.version !== '1.2.3')
        throw new Error(`the application changed: ${JSON.stringify(s)}`);
    });
    await step('developer view: firmware uploaded from its card runs on a fresh V3', async () => {
      const sn = await plug('v3');
      const id = stableId('F00C', sn);
      // The flash's configuration backup is a download: taken from the link, as in the wizard step.
      await wd.exec(
        `window.__e2eBackups = [];
         if (!window.__e2eOwnClick) {
           const own = HTMLAnchorElement.prototype.click;
           HTMLAnchorElement.prototype.click = function () {
             if (!this.download) return own.call(this);
             const name = this.download;
             fetch(this.href).then((r) => r.text()).then((t) => window.__e2eBackups.push({ name, text: t }));
           };
           window.__e2eOwnClick = own;
         }
         return true;`,
      );
      await go('#/settings');
      await wd.waitFor(
        'developer mode on',
        `const s = document.querySelector('[data-testid=prefs-developer]'); if (!s) return null; if (!s.checked) s.click(); return s.checked || null;`,
        15000,
      );
      await go(`#/v3/${encodeURIComponent(id)}/developer`);
      const card = '[data-testid=dev-fwUpload]';
      await wd.waitFor(
        'the upload firmware card',
        `return document.querySelector(arguments[0] + ' [data-testid=fw-pick]')?.disabled === false || null;`,
        20000,
        card,
      );
      await pickImage(
        { productId: 0xf00c, name: 'Kivo V3', version: '1.2.4', size: SMALL, hex: false },
        'kivo-v3-1.2.4.bin',
      );
      await wd.waitFor(
        'the clean check',
        `return document.querySelector(arguments[0] + ' [data-testid=fw-clean]') !== null;`,
        10000,
        card,
      );
      await looks('developer-upload', card);
      await wd.waitFor(
        'the acknowledgement ticked',
        `const a = document.querySelector(arguments[0] + ' [data-testid=ack]'); if (!a || a.disabled) return null; if (!a.checked) a.click(); return a.checked || null;`,
        10000,
        card,
      );
      const hold = `${card} [data-testid=hold-button]`;
      await wd.waitFor(
        'the hold button enabled',
        `const b = document.querySelector(arguments[0]); return (b && !b.disabled) || null;`,
        5000,
        hold,
      );
      await wd.exec(
        `document.querySelector(arguments[0]).dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })); return true;`,
        hold,
      );
      const t0 = Date.now();
      const after = await until(
        'the V3 running 1.2.4',
        async (seen) => {
          const s = seen(await state(sn));
          return s.role === 'application' && s.flash?.version === '1.2.4' ? s : null;
        },
        FLASH_LIMIT_MS,
      );
      figure(`developer-view upload, 8 KB (hold start → application back): ${Date.now() - t0} ms`);
      if (after.flash.bootloaderBoots < 1) throw new Error(`never in the bootloader: ${JSON.stringify(after.flash)}`);
      const backups = await wd.exec('return window.__e2eBackups;');
      if (JSON.parse(backups?.[0]?.text ?? '{}').product !== 'v3') throw new Error(`backup ${JSON.stringify(backups)}`);
      await wd.waitFor(
        'the offer to restore the backup',
        `return document.querySelector('[data-testid=fw-backup-offer]') !== null;`,
        20000,
      );
      await clickTestid('fw-backup-dismiss');
      await go('#/settings');
      await wd.waitFor(
        'developer mode off',
        `const s = document.querySelector('[data-testid=prefs-developer]'); if (!s) return null; if (s.checked) s.click(); return !s.checked || null;`,
        15000,
      );
    });
  } finally {
    for (const sn of plugged) await call('demo_unplug', { serialNumber: sn }).catch(() => undefined);
    await wd.exec(`if (window.__e2eOwnClick) HTMLAnchorElement.prototype.click = window.__e2eOwnClick; return true;`);
    await go(home);
    await sleep(500);
  }
}

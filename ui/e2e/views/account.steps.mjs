// Account, cloud backup and both update paths in the real app against the test peers of tools/peers
// (identity and support over TLS with a CA made for this run). `prepare` starts them before the app
// and puts a recording `xdg-open` first on PATH: the host opens the sign-in address and downloaded
// packages through it, so the steps read what would have been opened instead of a browser starting.
// What the simulated V3 holds is read with demo_keypad_state.
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { browseSignIn, startPeers } from '../../../tools/peers/index.mjs';
import * as ui from './ui-actions.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (b) => createHash('sha256').update(b).digest('hex');
const PACKAGE_MIB = 16;

let peers = null;
let openedLog = '';

/**
 * The desktop's state after a login: the default keyring exists and is unlocked, so storing the
 * refresh token asks nothing. (Without it the keyring daemon pops up a password prompt on the
 * display and the credential store waits on it.)
 */
function unlockedLoginKeyring() {
  const data = process.env.XDG_DATA_HOME;
  if (!data || !process.env.DBUS_SESSION_BUS_ADDRESS) return;
  mkdirSync(join(data, 'keyrings'), { recursive: true });
  writeFileSync(join(data, 'keyrings', 'default'), 'login');
  const started = spawnSync('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--daemonize'], {
    input: 'e2e',
    encoding: 'utf8',
  });
  if (started.status !== 0) console.log(`warn no unlocked keyring: ${started.stderr || started.error}`);
}

export async function prepare() {
  unlockedLoginKeyring();
  peers = await startPeers();
  const work = join(peers.tls.dir, 'e2e');
  mkdirSync(join(work, 'bin'), { recursive: true });
  openedLog = join(work, 'opened.txt');
  writeFileSync(openedLog, '');
  writeFileSync(join(work, 'bin', 'xdg-open'), `#!/bin/sh\necho "$1" >> '${openedLog}'\n`);
  chmodSync(join(work, 'bin', 'xdg-open'), 0o755);
  process.env.PATH = `${join(work, 'bin')}:${process.env.PATH}`;
  return [`--deployment=${peers.writeDeployment(join(work, 'deployment.json'))}`];
}

export default async function accountSteps({ wd, step, shot, invokeWith, NAMES }) {
  if (!peers) throw new Error('the account steps need their prepare() before the app starts');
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
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }
  const clickTestid = (testid, timeoutMs = 15000) =>
    wd.waitFor(
      `[data-testid=${testid}] enabled`,
      `const e = document.querySelector('[data-testid=${testid}]'); if (!e || e.disabled) return null; e.click(); return true;`,
      timeoutMs,
    );
  const present = (sel, timeoutMs = 15000) =>
    wd.waitFor(sel, `return document.querySelector(arguments[0]) !== null || null;`, timeoutMs, sel);
  const toast = (want, timeoutMs = 20000) =>
    wd.waitFor(
      `the toast "${want}"`,
      `return [...document.querySelectorAll('[data-testid=toast] .message')].some((m) => m.textContent.trim() === arguments[0]) || null;`,
      timeoutMs,
      want,
    );
  const opened = () => readFileSync(openedLog, 'utf8').split('\n').filter(Boolean);
  const go = (hash) => wd.exec(`location.hash = arguments[0]; return true;`, hash);
  const backupsOnPeer = () => [...(peers.support.backups.values().next().value?.values() ?? [])];

  const v3 = (await call('demo_list', {})).find((d) => d.model === 'v3')?.serialNumber;
  if (!v3) throw new Error('no demo V3');
  const user = peers.identity.users[0];
  let badgeV3 = null;

  async function openSettings() {
    await go('#/settings');
    await present('[data-testid=settings-view]');
  }
  async function openCloudDialog() {
    await clickTestid('cloud-backup');
    await present('[data-testid=cloud-backup-dialog]');
    await wd.waitFor('the list loaded', `return document.querySelector('[aria-busy=true]') === null || null;`);
  }
  async function setDeadZone(want) {
    await wd.exec(`location.hash = location.hash.replace(/\\/[^/]*$/, '/performance'); return true;`);
    await present('[data-testid=performance-view]');
    await wd.exec(
      `const picked = [...document.querySelectorAll('[data-testid^=key-][aria-checked=true]')];
       if (picked.length) document.querySelector('[data-testid=select-all]').nextElementSibling.click();
       return true;`,
    );
    await clickTestid('key-0');
    await wd.exec(
      `const i = document.querySelector('[data-testid=dz-top] input[type=text]');
       i.value = String(arguments[0]); i.dispatchEvent(new Event('input')); i.dispatchEvent(new Event('change'));
       return true;`,
      want,
    );
    await until('the V3 to hold the dead zone', async () => {
      const c = (await state(v3)).workingConfig;
      return c.pfs[c.cp].ks[0].d === want;
    });
    await clickTestid('save-config');
    await until('the V3 to store it', async () => {
      const c = (await state(v3)).storedConfig;
      return c.pfs[c.cp].ks[0].d === want;
    });
  }

  try {
    await step(
      'account: sign-in through the browser into the app loopback, over TLS to the identity peer',
      async () => {
        await openSettings();
        await wd.exec(
          `const s = document.querySelector('[data-testid=prefs-developer]'); if (!s.checked) s.click(); return true;`,
        );
        const t0 = Date.now();
        await clickTestid('account-login');
        const url = await until('the authorisation address handed to the opener', async () =>
          opened().find((u) => u.startsWith(`${peers.identity.base}/api/oauth2/authorize?`)),
        );
        const landed = await browseSignIn(url, { ca: peers.tls.ca });
        if (landed.status !== 200 || !landed.body.includes('登录成功'))
          throw new Error(`loopback answered ${landed.status} ${landed.body}`);
        const name = await wd.waitFor(
          'the signed-in name',
          `return document.querySelector('[data-testid=account-name]')?.textContent.trim() || null;`,
          15000,
        );
        figure(`sign-in round trip (click → consent → loopback → token → profile shown): ${Date.now() - t0} ms`);
        if (name !== user.displayName) throw new Error(`name ${name}`);
        const exchange = peers.identity.log.find((l) => l.form.grant_type === 'authorization_code');
        if (!exchange || exchange.form.code_verifier?.length !== 64)
          throw new Error(`token exchange ${JSON.stringify(exchange)}`);
        await shot('e2e-account-signed-in');
      },
    );

    await step('account: the V3 configuration goes to the cloud, is changed, and comes back from it', async () => {
      await ui.openFromHome(wd, NAMES.v3);
      const stored = (await state(v3)).storedConfig;
      const original = stored.pfs[stored.cp].ks[0].d;
      await openCloudDialog();
      await shot('e2e-account-cloud-backup');
      const t0 = Date.now();
      await clickTestid('cloud-backup-create');
      await toast('已备份到云端');
      figure(`cloud backup of the V3 (click → stored on the peer, macros read): ${Date.now() - t0} ms`);
      const [entry] = backupsOnPeer();
      if (!entry || !String(entry.configJson).startsWith('v1.') || entry.productKey !== 'v3')
        throw new Error(`peer holds ${JSON.stringify(entry)}`);
      await present('li[data-testid^=cloud-backup-]');
      await clickTestid('cloud-backup-close');

      const changed = original === 23 ? 24 : 23;
      await setDeadZone(changed);

      await openCloudDialog();
      await clickTestid('cloud-restore');
      await clickTestid('confirm-accept');
      const t1 = Date.now();
      await until(
        'the V3 to store the backed-up configuration',
        async (seen) => {
          const c = seen((await state(v3)).storedConfig);
          return c.pfs[c.cp].ks[0].d === original;
        },
        30000,
      );
      figure(`cloud restore into the V3 (confirm → stored in flash): ${Date.now() - t1} ms`);
      await wd.waitFor(
        'the restored toast',
        `return [...document.querySelectorAll('[data-testid=toast] .message')].some((m) => m.textContent.startsWith('已还原')) || null;`,
      );
      const after = (await state(v3)).storedConfig;
      if (JSON.stringify(after.pfs) !== JSON.stringify(stored.pfs))
        throw new Error('the stored profiles differ from the backed-up ones');
      await ui.look(wd, 'en', 'dark');
      await shot('e2e-account-cloud-backup-en-dark');
      await ui.look(wd, 'zh-CN', 'light');
      await clickTestid('cloud-backup-close');
    });

    await step(
      'account: the new-firmware badge fetches, verifies and flashes the cloud firmware into the V3',
      async () => {
        const image = Buffer.from(
          await wd.execAsync(
            `const done = arguments[arguments.length - 1];
           window.__VELTRIX_IPC__.invoke('demo_firmware_image', arguments[0]).then((b) => {
             const u = new Uint8Array(b); let s = ''; for (const x of u) s += String.fromCharCode(x); done(btoa(s));
           }, (e) => done('error: ' + e));`,
            { productId: 0xf00c, name: 'Kivo V3', version: '9.0.0', size: 64 * 1024, hex: false },
          ),
          'base64',
        );
        if (image.length !== 64 * 1024) throw new Error(`image of ${image.length} bytes`);
        peers.support.state.files['/fw/kivo-v3-9.0.0.bin'] = { bytes: image };
        peers.support.state.firmware['firmware/Kivo-v3'] = {
          version: '9.0.0',
          label: 'Kivo V3',
          downloadUrl: '/fw/kivo-v3-9.0.0.bin',
          checksum: { sha256: sha(image) },
        };
        // A V3 of its own, so the suites after this one find the shared V3 as they left it.
        badgeV3 = (await call('demo_plug', { model: 'v3' })).serialNumber;
        await go(`#/v3/${encodeURIComponent(`VID_5D3E&PID_F00C&SN_${badgeV3}`)}/performance`);
        // The lookup runs once per page life.
        await wd.exec('location.reload(); return true;');
        await present('.views', 20000);
        const title = await wd.waitFor(
          'the badge',
          `return document.querySelector('[data-testid=fw-badge]')?.getAttribute('title') || null;`,
          20000,
        );
        const was = /当前 (\d+\.\d+\.\d+) → 最新 9\.0\.0/.exec(title)?.[1];
        if (!was) throw new Error(`badge title ${title}`);
        // The local backup of the flash is a page download; take it from the link.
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
        // Signed in again from the stored refresh token after the reload.
        await present('[data-testid=cloud-backup]');
        await clickTestid('fw-badge');
        await present('[data-testid=fw-badge-dialog]');
        const cloudChecked = await wd.exec(
          `return document.querySelector('[data-testid=fw-badge-cloud]')?.checked ?? null;`,
        );
        if (cloudChecked !== true) throw new Error(`cloud backup choice ${cloudChecked}`);
        await shot('e2e-account-fw-badge');
        await ui.look(wd, 'en', 'dark');
        await shot('e2e-account-fw-badge-en-dark');
        await ui.look(wd, 'zh-CN', 'light');
        const backupsBefore = backupsOnPeer().length;
        const t0 = Date.now();
        await clickTestid('fw-badge-start');
        const done = await wd.waitFor(
          'the version read back',
          `return document.querySelector('[data-testid=fw-badge-done], [data-testid=fw-badge-mismatch], [data-testid=fw-badge-failed]')?.textContent.trim() || null;`,
          90000,
        );
        figure(`badge upgrade, 64 KB from the peer (click → device reports the new version): ${Date.now() - t0} ms`);
        if (
          !done.includes('9.0.0') ||
          !(await wd.exec(`return !!document.querySelector('[data-testid=fw-badge-done]');`))
        )
          throw new Error(`dialog says ${done}`);
        const s = await state(badgeV3);
        if (s.role !== 'application' || s.flash?.version !== '9.0.0' || s.flash.bootloaderBoots < 1)
          throw new Error(`V3 ${JSON.stringify({ role: s.role, flash: s.flash })}`);
        const backups = backupsOnPeer();
        if (backups.length !== backupsBefore + 1 || backups.at(-1)?.firmwareVersion !== was)
          throw new Error(`cloud backups ${JSON.stringify(backups.map((b) => [b.name, b.firmwareVersion]))}`);
        const local = await wd.exec('return window.__e2eBackups;');
        if (JSON.parse(local?.[0]?.text ?? '{}').format !== 'veltrix-device-config')
          throw new Error(`local backup ${JSON.stringify(local)}`);
        await shot('e2e-account-fw-badge-done');
        await clickTestid('fw-badge-close');
        await wd.waitFor('the badge gone', `return document.querySelector('[data-testid=fw-badge]') === null;`);
        await clickTestid('fw-backup-dismiss', 20000);
      },
    );

    await step('account: the update prompt downloads the package, verifies it and hands it to the opener', async () => {
      const pkg = randomBytes(PACKAGE_MIB << 20);
      peers.support.state.files['/downloads/Veltrix-1.2.0-x86_64.AppImage'] = { bytes: pkg };
      peers.support.state.files['/downloads/Veltrix-1.2.0-x64-setup.exe'] = { bytes: randomBytes(1024) };
      peers.support.state.releases.stable = {
        release: {
          version: 'v1.2.0',
          releaseNotes: '<b>Faster</b> sync\n- fixes',
          releasedAt: new Date().toISOString(),
          entries: [
            {
              platform: 'windows',
              variant: 'x64',
              downloadUrl: '/downloads/Veltrix-1.2.0-x64-setup.exe',
              isActive: true,
            },
            {
              platform: 'linux',
              variant: 'AppImage',
              downloadUrl: '/downloads/Veltrix-1.2.0-x86_64.AppImage',
              isActive: true,
              checksumSha256: sha(pkg),
            },
          ],
        },
      };
      await openSettings();
      await clickTestid('update-check');
      await present('[data-testid=update-prompt]');
      const notes = await wd.exec(
        `const p = document.querySelector('[data-testid=update-prompt]'); return p.querySelector('b') ? 'html' : p.textContent;`,
      );
      if (!String(notes).includes('<b>Faster</b>')) throw new Error(`release notes shown as ${notes}`);
      await shot('e2e-account-update-prompt');
      await ui.look(wd, 'zh-CN', 'dark');
      await shot('e2e-account-update-prompt-dark');
      await ui.look(wd, 'zh-CN', 'light');
      const before = opened().length;
      const t0 = Date.now();
      await clickTestid('update-prompt-install');
      await present('[data-testid=update-launched]', 60000);
      const seconds = (Date.now() - t0) / 1000;
      figure(
        `update package ${PACKAGE_MIB} MiB from the peer over TLS, verified, handed over: ${seconds.toFixed(2)} s = ${(PACKAGE_MIB / seconds).toFixed(1)} MiB/s`,
      );
      // An AppImage installs nothing when run: it is made executable and its folder is shown.
      const folder = opened().slice(before).at(-1) ?? '';
      const path = join(folder, 'Veltrix-1.2.0-x86_64.AppImage');
      if (!existsSync(path) || !(statSync(path).mode & 0o100)) throw new Error(`opener got ${JSON.stringify(folder)}`);
      if (sha(readFileSync(path)) !== sha(pkg)) throw new Error('the package there is not the served one');
      await shot('e2e-account-update-launched');
      await clickTestid('update-close');
      await wd.waitFor('the prompt closed', `return document.querySelector('[data-testid=update-prompt]') === null;`);
    });

    await step('account: sign-out revokes the refresh token at the peer', async () => {
      await openSettings();
      await clickTestid('account-logout');
      await present('[data-testid=account-login]');
      const revoked = peers.identity.log.find((l) => l.path === '/api/oauth2/revoke');
      if (!revoked || peers.identity.refreshAlive(revoked.form.token)) throw new Error('the refresh token still works');
    });
  } finally {
    if (badgeV3) await call('demo_unplug', { serialNumber: badgeV3 }).catch(() => undefined);
    await wd.exec(`if (window.__e2eOwnClick) HTMLAnchorElement.prototype.click = window.__e2eOwnClick; return true;`);
    await ui.look(wd, 'zh-CN', 'light').catch(() => undefined);
    await openSettings().catch(() => undefined);
    await wd
      .exec(
        `const s = document.querySelector('[data-testid=prefs-developer]'); if (s?.checked) s.click(); return true;`,
      )
      .catch(() => undefined);
    await ui.openFromHome(wd, NAMES.v3).catch(() => undefined);
    await peers.close();
  }
}

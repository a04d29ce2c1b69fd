// End to end in the real executable: run under Xvfb with WebKitWebDriver on PATH, on a private
// session bus (the single-instance hand-over goes over it):
//   xvfb-run -a dbus-run-session node ui/e2e/app.e2e.mjs <path/to/veltrix> <screenshot dir>
// E2E_XSHOT=<program> takes screenshots from the X display (see `shot` below).
// E2E_VIEWS=a,b runs only those view step files (e2e/views/<a>.steps.mjs).
// E2E_SMOKE=1 runs only the steps that need no keypad (shell, close dialog, language).
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { URL } from 'node:url';
import { WebDriver } from './webdriver.mjs';

const [bin, outDir = '.'] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node app.e2e.mjs <veltrix executable> [screenshot dir]');
  process.exit(2);
}
const smoke = process.env.E2E_SMOKE === '1';
// A private profile per run (page storage, settings, credentials, WebKit caches): two runs at once
// or a user's own settings must not change what a step sees. Both starts of the app share it.
const profile = mkdtempSync(join(tmpdir(), 'veltrix-e2e-'));
for (const [key, dir] of [
  ['XDG_DATA_HOME', 'data'],
  ['XDG_CONFIG_HOME', 'config'],
  ['XDG_CACHE_HOME', 'cache'],
]) {
  process.env[key] = join(profile, dir);
  mkdirSync(process.env[key], { recursive: true });
}
process.on('exit', () => rmSync(profile, { recursive: true, force: true }));
const port = 4400 + Math.floor(Math.random() * 500);
mkdirSync(outDir, { recursive: true });

// E2E_VIEWS=config,tools runs only those view step files (a quicker loop while working on one view).
const only = process.env.E2E_VIEWS?.split(',');
const suites = [];
// A step file may export prepare({ outDir }), run before the app starts: it may start services and
// set process.env for the app, and returns extra arguments for the app's first start.
const extraArgs = [];
if (!smoke) {
  for (const file of readdirSync(new URL('./views/', import.meta.url))
    .filter((f) => f.endsWith('.steps.mjs'))
    .filter((f) => !only || only.includes(f.replace('.steps.mjs', '')))
    .sort()) {
    const suite = await import(new URL(`./views/${file}`, import.meta.url).href);
    suites.push(suite);
    extraArgs.push(...((await suite.prepare?.({ outDir })) ?? []));
  }
}

const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
await new Promise((r) => setTimeout(r, 800));
const wd = new WebDriver(`http://127.0.0.1:${port}`);

const results = [];
async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, 'ok', Date.now() - t0]);
  } catch (e) {
    results.push([name, `FAILED: ${e.message}`, Date.now() - t0]);
    throw e;
  }
}

const text = (sel) =>
  `const e = document.querySelector(${JSON.stringify(sel)}); return e ? e.textContent.trim() : null;`;
const click = (sel) => `document.querySelector(${JSON.stringify(sel)}).click(); return true;`;
const invoke = (cmd) =>
  `const done = arguments[arguments.length - 1]; window.__VELTRIX_IPC__.invoke(${JSON.stringify(cmd)}).then(done, (e) => done('error: ' + e));`;
const invokeWith = (cmd, args) =>
  `const done = arguments[arguments.length - 1]; window.__VELTRIX_IPC__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}).then(done, (e) => done('error: ' + e));`;
/** Epoch ms at which the newest process running `exe` started (from /proc). */
function processStartMs(exe) {
  const pid = spawnSync('pgrep', ['-n', '-f', `^${exe}`], { encoding: 'utf8' }).stdout.trim();
  if (!pid) return null;
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const btime = Number(/btime (\d+)/.exec(readFileSync('/proc/stat', 'utf8'))?.[1]);
  const hz = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
  return btime * 1000 + (ticks * 1000) / hz;
}

/** Milliseconds from the app's process start to a page mark. */
async function sinceProcessStart(driver, markName) {
  const started = processStartMs(bin);
  const at = await driver.exec(
    `const m = performance.getEntriesByName(${JSON.stringify(markName)})[0]; return m ? performance.timeOrigin + m.startTime : null;`,
  );
  return started && at ? Math.round(at - started) : null;
}

const warnings = [];
const figures = [];
// Checks a view suite wants to make in a fresh start of the app (what persists), run in the second start.
const restartChecks = [];
// This WebKit's automation stops answering screenshot requests once scripts have run, so with
// E2E_XSHOT (a program writing the X display as PNG) the picture comes from the display instead.
// A screenshot that cannot be taken is reported, not fatal: the checks are in the DOM.
const shot = async (name) => {
  const file = join(outDir, `${name}.png`);
  try {
    if (process.env.E2E_XSHOT) {
      await new Promise((r) => setTimeout(r, 300));
      const taken = spawnSync(process.env.E2E_XSHOT, [file], { encoding: 'utf8' });
      if (taken.status !== 0) throw new Error(taken.stderr || `exit ${taken.status}`);
    } else {
      writeFileSync(file, await wd.screenshot());
    }
  } catch (e) {
    warnings.push(`screenshot ${name}: ${e.message}`);
  }
};

// E2E_DEMO narrows the demo devices (for a host that simulates fewer models).
const models = (process.env.E2E_DEMO ?? 'v3,orlo,v2,v2-se-gen2').split(',');
const NAMES = { v3: 'Kivo V3', orlo: 'Orlo', v2: 'Kivo V2', 'v2-se-gen2': 'Kivo V2 SE Gen 2' };
const demo = smoke ? '--demo=echo' : `--demo=${models.join(',')}`;
const started = Date.now();
let failed = false;
try {
  const launched = Date.now();
  await wd.start({ 'webkitgtk:browserOptions': { binary: bin, args: ['--automation', demo, ...extraArgs] } });
  await wd.waitFor(
    'a listed device',
    `return document.querySelector('[data-testid=device-card], .views') !== null;`,
    20000,
  );
  figures.push(`launch → first device listed: ${Date.now() - launched} ms`);
  const marks = await wd.exec(
    `return performance.getEntriesByType('mark').map((m) => m.name + '@' + Math.round(m.startTime)).join(' ');`,
  );
  figures.push(`page milestones (ms since navigation): ${marks}`);
  figures.push(`process start → first listing with a device: ${await sinceProcessStart(wd, 'veltrix:listed-some')} ms`);
  // Start from a clean slate: Chinese texts, closeAction "ask".
  await wd.waitFor('the shell', text('.brand'), 15000);
  await wd.exec(
    `localStorage.setItem('veltrix:settings:v1', JSON.stringify({ locale: 'zh-CN' })); location.reload(); return true;`,
  );
  await wd.waitFor('the shell after reload', text('.brand'), 15000);

  if (smoke) {
    await step('the device layer lists the host device through the desktop bridge', async () => {
      const name = await wd.waitFor(
        'the echo device on the home view',
        text('[data-testid=device-card] .card-name'),
        15000,
      );
      if (name !== 'Echo test device (not a keypad)') throw new Error(`card ${name}`);
      const sub = await wd.exec(text('[data-testid=device-title]'));
      if (sub !== 'Echo test device (not a keypad)') throw new Error(`title ${sub}`);
      await shot('e2e-home-echo');
    });
  }

  if (!smoke) {
    await step(`home lists ${models.length} devices with their names`, async () => {
      const names = await wd.waitFor(
        'the device cards',
        `const n = [...document.querySelectorAll('[data-testid=device-card] .card-name')].map((e) => e.textContent.trim());
         return n.length === ${models.length} ? n : null;`,
      );
      const want = models.map((m) => NAMES[m]);
      if (want.some((w) => !names.includes(w))) throw new Error(`cards ${JSON.stringify(names)}`);
      await shot('e2e-home');
    });

    await step(
      'a keypad plugged in while the app runs appears on home without a click; unplugged, it goes',
      async () => {
        const plugged = await wd.execAsync(invokeWith('demo_plug', { model: 'orlo' }));
        if (typeof plugged?.serialNumber !== 'string') throw new Error(`demo_plug: ${JSON.stringify(plugged)}`);
        await wd.waitFor(
          'the new card',
          `const n = [...document.querySelectorAll('[data-testid=device-card] .card-name')].filter((e) => e.textContent.trim() === 'Orlo').length;
         return n === ${models.filter((m) => m === 'orlo').length + 1} ? n : null;`,
          10000,
        );
        await shot('e2e-home-hotplug');
        const unplugged = await wd.execAsync(invokeWith('demo_unplug', { serialNumber: plugged.serialNumber }));
        if (unplugged !== null) throw new Error(`demo_unplug: ${JSON.stringify(unplugged)}`);
        await wd.waitFor(
          'the card gone',
          `return document.querySelectorAll('[data-testid=device-card]').length === ${models.length} || null;`,
          10000,
        );
      },
    );

    await step('opening the V3 reaches connected, with its name and profile chips', async () => {
      await wd.exec(
        `[...document.querySelectorAll('[data-testid=device-card]')].find((c) => c.textContent.includes('Kivo V3')).click(); return true;`,
      );
      await wd.waitFor('the V3 views', `return document.querySelector('.views') !== null;`, 15000);
      const title = await wd.exec(text('[data-testid=device-title]'));
      if (!String(title).includes('Kivo V3')) throw new Error(`title ${title}`);
      const chips = await wd.waitFor(
        'profile chips',
        `const c = [...document.querySelectorAll('[data-testid=profiles] .chip')].map((e) => e.textContent.trim()); return c.length ? c : null;`,
      );
      if (chips.filter((c) => c.endsWith('★')).length !== 1) throw new Error(`chips ${JSON.stringify(chips)}`);
      await shot('e2e-v3');
    });

    await step('switching profile changes the device and survives a reconnect', async () => {
      await wd.exec(click('[data-testid=profile-1]'));
      await new Promise((r) => setTimeout(r, 500));
      await wd.exec(`location.reload(); return true;`);
      await wd.waitFor(
        '★ on L2 after reconnect',
        `const c = document.querySelector('[data-testid=profile-1]'); return c && c.textContent.trim() === 'L2★';`,
        15000,
      );
    });

    // Each view area keeps its steps in e2e/views/<area>.steps.mjs, run in name order against
    // the same app; a step asserts on what the simulated keypad holds (demo_keypad_state).
    const afterRestart = (name, fn) => restartChecks.push([name, fn]);
    const ctx = { wd, step, shot, text, click, invoke, invokeWith, models, NAMES, afterRestart };
    for (const suite of suites) await suite.default(ctx);
  }

  await step('the close button asks, remembers the choice and hides the window', async () => {
    await wd.exec(click('[data-testid=window-close]'));
    await wd.waitFor('the close dialog', `return document.querySelector('[data-testid=close-dialog]') !== null;`);
    await shot('e2e-close-dialog');
    const remembered = await wd.exec(`return document.querySelector('[data-testid=close-remember]').checked;`);
    if (!remembered) throw new Error('remember is not checked by default');
    await wd.exec(click('[data-testid=close-tray]'));
    const visible = await wd.execAsync(invoke('window_is_visible'));
    if (visible !== false) throw new Error(`window visible: ${visible}`);
    const stored = await wd.exec(`return JSON.parse(localStorage.getItem('veltrix:settings:v1')).closeAction;`);
    if (stored !== 'tray') throw new Error(`closeAction ${stored}`);
    await wd.execAsync(invoke('window_show'));
  });

  await step('switching to English changes the texts', async () => {
    await wd.exec(
      `const s = document.querySelector('[data-testid=language]'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true;`,
    );
    await wd.waitFor(
      'English texts',
      `return document.querySelector('[data-testid=window-close]').getAttribute('aria-label') === 'Close';`,
    );
  });
} catch {
  failed = true;
} finally {
  // WebKit writes page storage to disk shortly after a change; ending the app at once can lose
  // the last settings, which the restart checks read back.
  await new Promise((r) => setTimeout(r, 2000));
  await wd.quit();
  driver.kill();
}

/** Whether the app's main window (1080 wide at start) is mapped on the display. */
function mainWindowViewable() {
  const tree = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' }).stdout ?? '';
  const ids = tree
    .split('\n')
    .filter((l) => l.includes('"Veltrix": ("veltrix" "Veltrix")'))
    .map((l) => l.trim().split(/\s+/)[0]);
  return ids.some((id) => {
    const info = spawnSync('xwininfo', ['-id', id], { encoding: 'utf8' }).stdout ?? '';
    return info.includes('IsViewable') && !/Width: (1|10|16)\n/.test(info);
  });
}

if (!failed && process.env.DBUS_SESSION_BUS_ADDRESS) {
  // Without automation the app is single-instance: a second launch shows the first one's window.
  await step('a second launch brings the hidden window back', async () => {
    const first = spawn(bin, ['--hidden', demo], { stdio: 'ignore' });
    try {
      // The second launch hands over only once the first owns the application's bus name; a fixed
      // wait was short for a sanitizer build on a loaded machine.
      const owned = () =>
        /true/.test(
          spawnSync(
            'gdbus',
            [
              'call',
              '--session',
              '--dest',
              'org.freedesktop.DBus',
              '--object-path',
              '/org/freedesktop/DBus',
              '--method',
              'org.freedesktop.DBus.NameHasOwner',
              'studio.halvik.veltrix',
            ],
            { encoding: 'utf8' },
          ).stdout ?? '',
        );
      const named = Date.now() + 20000;
      while (!owned()) {
        if (Date.now() > named) throw new Error('the first instance never took its bus name');
        await new Promise((r) => setTimeout(r, 100));
      }
      await new Promise((r) => setTimeout(r, 1500));
      if (mainWindowViewable()) throw new Error('the window shows despite --hidden');
      const second = spawnSync(bin, [demo], { timeout: 15000 });
      if (second.status !== 0) throw new Error(`second launch exited with ${second.status}`);
      const end = Date.now() + 15000;
      while (!mainWindowViewable()) {
        if (Date.now() > end) throw new Error('the window did not come back');
        await new Promise((r) => setTimeout(r, 100));
      }
    } finally {
      first.kill();
    }
  }).catch(() => (failed = true));
}

for (const [name, status, ms] of results)
  console.log(`${status === 'ok' ? 'ok  ' : 'FAIL'} ${name} (${ms} ms)${status === 'ok' ? '' : ` — ${status}`}`);
if (!smoke && !failed) {
  // One demo V3: the page opens its views at once; time from launch to connected.
  const port2 = port + 1;
  const driver2 = spawn('WebKitWebDriver', [`--port=${port2}`], { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 800));
  const wd2 = new WebDriver(`http://127.0.0.1:${port2}`);
  try {
    const launched = Date.now();
    await wd2.start({ 'webkitgtk:browserOptions': { binary: bin, args: ['--automation', '--demo'] } });
    await wd2.waitFor('the V3 connected', `return document.querySelector('.views') !== null;`, 20000);
    figures.push(`launch → V3 connected (--demo): ${Date.now() - launched} ms (WebDriver session included)`);
    figures.push(`process start → V3 connected (--demo): ${await sinceProcessStart(wd2, 'veltrix:connected')} ms`);
    for (const [name, check] of restartChecks) {
      try {
        await check({ wd: wd2 });
        console.log(`ok   after a restart: ${name}`);
      } catch (e) {
        console.log(`FAIL after a restart: ${name} — ${e.message}`);
        failed = true;
      }
    }
  } catch (e) {
    warnings.push(`--demo timing: ${e.message}`);
  } finally {
    await wd2.quit();
    driver2.kill();
  }
}

for (const f of figures) console.log(`figure ${f}`);
for (const w of warnings) console.log(`warn ${w}`);
console.log(`total ${Date.now() - started} ms`);
process.exit(failed ? 1 : 0);

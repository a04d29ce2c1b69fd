// V3 configuration read and write through the real app against the simulated keypad, in a quiet
// page: the V3 view is open, nothing else is asked of the device meanwhile. Each figure is the
// command's own duration as the page's command queue measures it ("veltrix:call:GetConfig" /
// "veltrix:call:SetConfig"), without the queue's gap between commands.
//   xvfb-run -a dbus-run-session node bench/app/config_rw.mjs [BINARY] [RUNS]
// Prints figures; never fails on them.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebDriver } from '../../ui/e2e/webdriver.mjs';

const [bin = 'build/bin/veltrix', runsArg = '9'] = process.argv.slice(2);
const runs = Number(runsArg);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const profile = mkdtempSync(join(tmpdir(), 'veltrix-config-rw-'));
for (const [key, dir] of [
  ['XDG_DATA_HOME', 'data'],
  ['XDG_CONFIG_HOME', 'config'],
  ['XDG_CACHE_HOME', 'cache'],
])
  process.env[key] = join(profile, dir);
const port = 4600 + Math.floor(Math.random() * 300);
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
await sleep(800);
const wd = new WebDriver(`http://127.0.0.1:${port}`);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  await wd.start({ 'webkitgtk:browserOptions': { binary: bin, args: ['--automation', '--demo=v3'] } });
  await wd.waitFor('the V3 view', `return document.querySelector('.views') !== null || null;`, 20000);
  // Connecting reads the configuration among other start-up work: that read is reported apart.
  await sleep(3000);
  const out = await wd.execAsync(
    `const done = arguments[arguments.length - 1];
     const runs = arguments[0];
     const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('product-v3');
     const took = (name) => performance.getEntriesByName('veltrix:call:' + name).map((e) => e.duration);
     (async () => {
       const atConnect = took('GetConfig');
       for (let i = 0; i < runs; i++) await s.refreshConfig();
       const base = s.working(s.activeStableId);
       for (let i = 0; i < runs; i++) {
         const cfg = JSON.parse(JSON.stringify(s.working(s.activeStableId)));
         cfg.releaseDebounceTime = (base.releaseDebounceTime + 1 + (i % 2)) % 5;
         await s.setConfig(cfg);
         await s.flush();
       }
       return { atConnect, get: took('GetConfig').slice(atConnect.length), set: took('SetConfig') };
     })().then(done, (e) => done('error: ' + e));`,
    runs,
  );
  if (typeof out === 'string') throw new Error(out);
  const ms = (v) => `${v.toFixed(1)} ms`;
  console.log(`V3 configuration through the real app (${bin}), ${runs} of each, quiet page:`);
  console.log(`  read at connect       ${out.atConnect.map(ms).join(', ')}`);
  console.log(`  read                  median ${ms(median(out.get))} (${ms(Math.min(...out.get))}–${ms(Math.max(...out.get))})`);
  console.log(`  write                 median ${ms(median(out.set))} (${ms(Math.min(...out.set))}–${ms(Math.max(...out.set))})`);
  console.log(`  read + write          ${ms(median(out.get) + median(out.set))}`);
} finally {
  await wd.quit().catch(() => {});
  driver.kill();
  rmSync(profile, { recursive: true, force: true });
}

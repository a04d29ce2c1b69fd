// Memory of the whole app while the monitor view polls a demo V3: PSS of our process and the
// WebKit processes it starts, sampled once a minute, so growth over a long session shows.
//   xvfb-run -a dbus-run-session node bench/app/monitor_memory.mjs [BINARY] [MINUTES] [VIEW]
// VIEW (default monitor) is the V3 view left open; `home` (nothing polls) gives the baseline.
// Needs WebKitWebDriver (to open the monitor view; nothing else is driven). Prints figures; never
// fails on them.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebDriver } from '../../ui/e2e/webdriver.mjs';

const [bin = 'build/bin/veltrix', minutesArg = '10', view = 'monitor'] = process.argv.slice(2);
const minutes = Number(minutesArg);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const profile = mkdtempSync(join(tmpdir(), 'veltrix-monmem-'));
const env = {
  ...process.env,
  HOME: profile,
  XDG_CONFIG_HOME: join(profile, 'config'),
  XDG_DATA_HOME: join(profile, 'data'),
  XDG_CACHE_HOME: join(profile, 'cache'),
  WEBKIT_DISABLE_DMABUF_RENDERER: '1',
};
const port = 4900 + Math.floor(Math.random() * 500);
const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
  stdio: 'ignore',
  env,
});
await sleep(800);
const wd = new WebDriver(`http://127.0.0.1:${port}`);

const children = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
  } catch {
    return [];
  }
};
const tree = (pid) => [pid, ...children(pid).flatMap((c) => tree(c))];
const kb = (text, re) => Number(re.exec(text)?.[1] ?? 0);
/** PSS per process of the app's tree (the driver itself left out), in kB. */
function sample() {
  const rows = [];
  for (const pid of tree(String(driver.pid)).slice(1)) {
    try {
      const roll = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      rows.push({ name, pss: kb(roll, /^Pss:\s+(\d+)/m) });
    } catch {
      // gone between listing and reading
    }
  }
  return rows;
}
const mb = (k) => (k / 1024).toFixed(1);
const line = (rows) => rows.map((r) => `${r.name} ${mb(r.pss)}`).join(', ');
const total = (rows) => rows.reduce((s, r) => s + r.pss, 0);

try {
  await wd.start({
    'webkitgtk:browserOptions': {
      binary: bin,
      args: ['--automation', '--demo=v3'],
    },
  });
  await wd.waitFor('the V3 connected', `return /^#\\/v3\\/[^/]+\\//.test(location.hash) || null;`, 30000);
  if (view === 'home') {
    await wd.exec(`location.hash = '#/'; return true;`);
    await wd.waitFor('home', `return document.querySelector('[data-testid=device-card]') !== null;`, 15000);
  } else {
    await wd.exec(
      `location.hash = location.hash.replace(/^(#\\/v3\\/[^/]+\\/)[^?]*/, '$1' + arguments[0]); return true;`,
      view,
    );
    await wd.waitFor(
      `the ${view} view`,
      `return document.querySelector('.views') !== null && location.hash.endsWith(arguments[0]);`,
      15000,
      view,
    );
  }
  await sleep(5000);
  const chips = () =>
    wd.exec(
      `return ['rate-chip', 'timing-chip'].map((t) => document.querySelector('[data-testid=' + t + ']')?.textContent.trim()).join(' · ');`,
    );
  const start = sample();
  console.log(`t=0 min: ${mb(total(start))} MB PSS (${line(start)}) — ${await chips()}`);
  const totals = [total(start)];
  for (let m = 1; m <= minutes; m++) {
    await sleep(60000);
    const rows = sample();
    totals.push(total(rows));
    console.log(`t=${m} min: ${mb(total(rows))} MB PSS (${line(rows)}) — ${await chips()}`);
  }
  const growth = totals[totals.length - 1] - totals[0];
  console.log(
    `figure app PSS with the ${view} view open on a demo V3: ${mb(totals[0])} MB at start, ` +
      `${mb(totals[totals.length - 1])} MB after ${minutes} min (growth ${mb(growth)} MB, ` +
      `min ${mb(Math.min(...totals))}, max ${mb(Math.max(...totals))})`,
  );
} finally {
  await wd.quit();
  driver.kill();
  rmSync(profile, { recursive: true, force: true });
}

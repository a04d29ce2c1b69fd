// read_file_bytes through the real page: time from the page's call to its Uint8Array, and the
// peak memory it costs the host and the web process, at 1, 16 and 64 MiB.
//   xvfb-run -a dbus-run-session node bench/app/read_file_bytes.mjs build/release/bin/veltrix [RUNS]
// Needs WebKitWebDriver on PATH (the set-up script installs it).
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { WebDriver } from '../../ui/e2e/webdriver.mjs';

const [bin, runsArg = '3'] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node read_file_bytes.mjs <veltrix executable> [runs]');
  process.exit(2);
}
const runs = Number(runsArg);
const port = 4900 + Math.floor(Math.random() * 300);
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
await new Promise((r) => setTimeout(r, 800));
const wd = new WebDriver(`http://127.0.0.1:${port}`);

const children = (pid) =>
  spawnSync('sh', ['-c', `cat /proc/${pid}/task/*/children 2>/dev/null`], { encoding: 'utf8' })
    .stdout.split(/\s+/)
    .filter(Boolean)
    .map(Number);
const cmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
  } catch {
    return '';
  }
};
const statusKb = (pid, key) => {
  const m = new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
};
// Writing 5 to clear_refs resets the peak resident size the kernel keeps per process.
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');

try {
  await wd.start({ 'webkitgtk:browserOptions': { binary: bin, args: ['--automation', '--demo='] } });
  await wd.waitFor('the page', `return !!window.__VELTRIX_IPC__ && document.readyState === 'complete';`, 20000);
  const host = Number(spawnSync('pgrep', ['-n', '-f', `^${bin}`], { encoding: 'utf8' }).stdout.trim());
  const web = children(host).find((p) => cmdline(p).includes('WebKitWebProcess'));
  if (!host || !web) throw new Error(`processes not found (host ${host}, web ${web})`);
  console.log(`read_file_bytes through the page (${bin}), median of ${runs} runs:`);
  for (const mib of [1, 16, 64]) {
    const path = `/tmp/veltrix-page-bench-${mib}MiB.bin`;
    writeFileSync(path, Buffer.alloc(mib << 20, 0x76));
    const times = [];
    let hostPeak = 0;
    let webPeak = 0;
    for (let i = 0; i < runs; i++) {
      // Let the previous run's garbage go before measuring this one.
      await wd.exec(`if (window.gc) window.gc(); return true;`);
      await new Promise((r) => setTimeout(r, 500));
      const hostBase = statusKb(host, 'VmRSS');
      const webBase = statusKb(web, 'VmRSS');
      resetPeak(host);
      resetPeak(web);
      const r = await wd.execAsync(
        `const done = arguments[arguments.length - 1];
         const t0 = performance.now();
         window.__VELTRIX_IPC__.invoke('read_file_bytes', { path: arguments[0] }).then(
           (b) => done({ ms: performance.now() - t0, n: b.byteLength }),
           (e) => done({ error: String(e) }));`,
        path,
      );
      if (r.error || r.n !== mib << 20) throw new Error(`read ${mib} MiB: ${JSON.stringify(r)}`);
      times.push(r.ms);
      hostPeak = Math.max(hostPeak, statusKb(host, 'VmHWM') - hostBase);
      webPeak = Math.max(webPeak, statusKb(web, 'VmHWM') - webBase);
    }
    rmSync(path);
    times.sort((a, b) => a - b);
    const ms = times[Math.floor(times.length / 2)];
    console.log(
      `  ${String(mib).padStart(2)} MiB: ${ms.toFixed(0)} ms (${(mib / (ms / 1000)).toFixed(1)} MiB/s); ` +
        `peak over resident: host +${(hostPeak / 1024).toFixed(0)} MiB, web process +${(webPeak / 1024).toFixed(0)} MiB ` +
        `(${((hostPeak + webPeak) / 1024 / mib).toFixed(1)}× the file)`,
    );
  }
} finally {
  await wd.quit();
  driver.kill();
}

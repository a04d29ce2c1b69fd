// --hidden and the single-instance hand-over on a real display and session bus:
// a hidden start shows nothing; a second launch exits at once and makes the
// running instance show its window.
//   node single_instance.mjs <veltrix executable> <x screenshot tool>
import { spawn, spawnSync } from 'node:child_process';

const [exe, xshot] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const lit = () => Number(spawnSync(xshot, ['--lit'], { encoding: 'utf8' }).stdout.trim());
let failed = false;
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failed = true;
};
const exited = (child, ms) =>
  new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });

const first = spawn(exe, ['--demo=echo', '--hidden'], { stdio: 'inherit' });
try {
  await sleep(4000);
  check(first.exitCode === null, 'the first instance runs');
  const before = lit();
  check(before === 0, `--hidden shows no window (${before} lit pixels)`);

  const second = spawn(exe, ['--demo=echo'], { stdio: 'inherit' });
  const code = await exited(second, 15000);
  check(code === 0, `the second launch hands over and exits 0 (code ${code})`);
  await sleep(3000);
  const after = lit();
  check(after > 100000, `the running instance shows its window (${after} lit pixels)`);
  check(first.exitCode === null, 'the first instance still runs');
} finally {
  first.kill('SIGKILL');
}
process.exit(failed ? 1 : 0);

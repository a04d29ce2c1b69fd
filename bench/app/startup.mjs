// Process start → page milestones of the real app with simulated keypads, no
// WebDriver: the built page logs its marks ("veltrix mark <name>") and
// VELTRIX_PAGE_CONSOLE=1 has WebKit print page console lines (on standard error).
//   xvfb-run -a dbus-run-session node bench/app/startup.mjs [BINARY] [RUNS] [DEMO_MODELS]
// Prints figures; never fails on them.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [bin = 'build/bin/veltrix', runsArg = '5', models = 'v3'] = process.argv.slice(2);
const runs = Number(runsArg);
const wanted = ['veltrix:listed-some', 'veltrix:connected'];

function once() {
  const profile = mkdtempSync(join(tmpdir(), 'veltrix-startup-'));
  const env = {
    ...process.env,
    HOME: profile,
    XDG_CONFIG_HOME: join(profile, 'config'),
    XDG_DATA_HOME: join(profile, 'data'),
    XDG_CACHE_HOME: join(profile, 'cache'),
    VELTRIX_PAGE_CONSOLE: '1',
  };
  const t0 = performance.now();
  const app = spawn(bin, [`--demo=${models}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const seen = {};
  return new Promise((resolve) => {
    const end = () => {
      clearTimeout(limit);
      app.kill();
      rmSync(profile, { recursive: true, force: true });
      resolve(seen);
    };
    const limit = setTimeout(end, 30000);
    let buffered = '';
    app.stderr.on('data', (chunk) => {
      const at = performance.now() - t0;
      buffered += chunk;
      const lines = buffered.split('\n');
      buffered = lines.pop();
      for (const line of lines) {
        const m = /veltrix mark (\S+)/.exec(line);
        if (m && !(m[1] in seen)) seen[m[1]] = at;
      }
      if (wanted.every((w) => w in seen)) end();
    });
  });
}

const samples = Object.fromEntries(wanted.map((w) => [w, []]));
for (let i = 0; i < runs; i++) {
  const seen = await once();
  for (const w of wanted) if (w in seen) samples[w].push(seen[w]);
  await new Promise((r) => setTimeout(r, 500));
}
for (const w of wanted) {
  const s = samples[w].sort((a, b) => a - b);
  if (s.length === 0) {
    console.log(`figure process start → ${w}: not reached in ${runs} runs`);
    continue;
  }
  const med = s[Math.floor(s.length / 2)];
  console.log(
    `figure process start → ${w} (--demo=${models}, ${s.length} runs): median ${Math.round(med)} ms, ` +
      `min ${Math.round(s[0])} ms, max ${Math.round(s[s.length - 1])} ms`,
  );
}

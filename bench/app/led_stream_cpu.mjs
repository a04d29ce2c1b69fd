// Web-process CPU of the lighting stream at 60 frames a second, by what runs: the V3's stream
// started through the page's own store (as the card does), measured on the keymap view (no live
// travel poll) against a demo V3, without the end-to-end suite around it; the last row with the
// lighting card and its preview on screen (performance view, live travel poll included).
//   xvfb-run -a dbus-run-session node bench/app/led_stream_cpu.mjs build/release/bin/veltrix [seconds]
// Needs WebKitWebDriver on PATH. BENCH_LED_HOLD=1 keeps each variant running until Enter (to
// attach a profiler to the printed process ids); BENCH_LED_ONLY=static,script picks variants.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { cpuSeconds, webProcess } from "../../ui/e2e/views/ui-actions.mjs";
import { WebDriver } from "../../ui/e2e/webdriver.mjs";

const [bin, secondsArg = "10"] = process.argv.slice(2);
if (!bin) {
  console.error(
    "usage: node led_stream_cpu.mjs <veltrix executable> [seconds per variant]",
  );
  process.exit(2);
}
const seconds = Number(secondsArg);
const hold = process.env.BENCH_LED_HOLD === "1";
const port = 5500 + Math.floor(Math.random() * 300);
// A private profile: a stored effect or auto-stream entry from another run must not start a stream.
const profile = mkdtempSync(join(tmpdir(), "veltrix-led-bench-"));
const env = { ...process.env };
for (const [key, dir] of [
  ["XDG_CONFIG_HOME", "config"],
  ["XDG_DATA_HOME", "data"],
  ["XDG_CACHE_HOME", "cache"],
])
  env[key] = join(profile, dir);
const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
  stdio: "ignore",
  env,
});
await new Promise((r) => setTimeout(r, 800));
const wd = new WebDriver(`http://127.0.0.1:${port}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const store = `document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('v3-led-stream')`;
const plasma = [
  "const speed = 50, dens = 50;",
  "const T = (api.t / 1000) * (0.3 + (speed / 100) * 1.5);",
  "for (let i = 0; i < api.n; i++) {",
  "  const x = (i / api.n) * (dens / 25);",
  "  const a = Math.sin(x + T), b = Math.sin(1.7 * x - 1.3 * T + 2), c = Math.sin(0.8 * (x + 0.25 * T));",
  "  const [r, g, bl] = api.hsv(((a + b + c) / 3) * 200 + 40 * T, 1, Math.max(0.12, 0.45 + 0.55 * Math.sin(a + b + T)));",
  "  api.set(i, r, g, bl);",
  "}",
].join("\n");

// Each variant: what the store is set to before (re)starting the stream; null leaves it off.
const variants = [
  ["stream off", null],
  ["static colour", `s.effect = 'static';`],
  ["rainbow", `s.effect = 'rainbow';`],
  [
    "script (plasma)",
    `s.effect = 'script'; s.setScriptSrc(${JSON.stringify(plasma)}); s.trustActive();`,
  ],
  // The same on the performance view with the lighting card (and its live preview) on screen,
  // and that view with the stream off (the preview computes its own frames).
  [
    "card: script (plasma)",
    `s.effect = 'script'; s.setScriptSrc(${JSON.stringify(plasma)}); s.trustActive();`,
    "card",
  ],
  [
    "card: stream off",
    `s.effect = 'script'; s.setScriptSrc(${JSON.stringify(plasma)}); s.trustActive();`,
    "card",
    false,
  ],
];

// BENCH_LED_ONLY=static,script measures only the variants whose names start so.
const only = process.env.BENCH_LED_ONLY?.split(",");
const chosen = only
  ? variants.filter(([name]) => only.some((o) => name.startsWith(o)))
  : variants;

try {
  await wd.start({
    "webkitgtk:browserOptions": {
      binary: bin,
      args: ["--automation", "--demo=v3,orlo"],
    },
  });
  const id = await wd.waitFor(
    "the demo V3",
    `if (!document.querySelector('[data-testid=device-card]')) return null;
     return window.__VELTRIX_IPC__.invoke('hid_list_devices', {}).then((l) => l.find((x) => /V3/.test(x.productName))?.stableId ?? null);`,
    20000,
  );
  const web = Number(webProcess());
  // The app is the web process's parent (the second field after its name in /proc).
  const stat = web ? readFileSync(`/proc/${web}/stat`, "utf8") : "";
  const host = web
    ? Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1])
    : 0;
  if (!host || !web)
    throw new Error(`processes not found (host ${host}, web ${web})`);
  // The keymap view of the V3: the stream runs on without the card and its live travel poll.
  await wd.exec(
    `location.hash = '#/v3/' + encodeURIComponent(arguments[0]) + '/keymap'; return true;`,
    id,
  );
  await wd.waitFor(
    "the V3 keymap view",
    `return document.querySelector('[data-testid=keymap-view]') !== null || null;`,
    20000,
  );
  await sleep(3000);
  console.log(
    `web process CPU of the V3 lighting stream, keymap view (${bin}; host ${host}, web ${web}; ${seconds} s each):`,
  );
  for (const [name, setUp, view, stream = true] of chosen) {
    const started = await wd.execAsync(
      `const done = arguments[arguments.length - 1];
       const s = ${store};
       (async () => {
         await s.stopManual();
         ${setUp ?? ""}
         return ${setUp === null || !stream ? "true" : `await s.start(${JSON.stringify(id)})`};
       })().then(done, (e) => done('error: ' + e));`,
    );
    if (started !== true)
      throw new Error(`${name}: the stream did not start (${started})`);
    if (view === "card") {
      await wd.exec(
        `location.hash = '#/v3/' + encodeURIComponent(arguments[0]) + '/performance'; return true;`,
        id,
      );
      await wd.waitFor(
        "the lighting card",
        `const c = document.querySelector('[data-testid=lighting-card]'); if (!c) return null;
         c.scrollIntoView({ block: 'start' }); return true;`,
        20000,
      );
    }
    await sleep(1500);
    if (hold) {
      console.log(`  ${name}: running; Enter to measure`);
      await new Promise((r) => process.stdin.once("data", r));
    }
    const frames = () => wd.exec(`return ${store}.framesSent();`);
    const f0 = await frames();
    const w0n = await wd.exec(`return ${store}.writesSent();`);
    const w0 = cpuSeconds(web);
    const h0 = cpuSeconds(host);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const wall = (Date.now() - t0) / 1000;
    const f1 = await frames();
    const writes = (await wd.exec(`return ${store}.writesSent();`)) - w0n;
    const webPct = ((cpuSeconds(web) - w0) / wall) * 100;
    const hostPct = ((cpuSeconds(host) - h0) / wall) * 100;
    console.log(
      `  ${name.padEnd(20)} web ${webPct.toFixed(1).padStart(5)} %  host ${hostPct.toFixed(1).padStart(5)} %  ${((f1 - f0) / wall).toFixed(1)} fps, ${(writes / wall).toFixed(1)} writes/s`,
    );
  }
  await wd.exec(`${store}.stopManual(); return true;`);
} finally {
  await wd.quit().catch(() => {});
  driver.kill();
  rmSync(profile, { recursive: true, force: true });
}

// Where the web process's CPU goes in a 60 Hz stream loop: the same page-side loop with more of the
// path each time (timer only, a command round trip, a V3 LED packet written through the stream
// session), CPU of the web process and the host over the same window.
//   xvfb-run -a dbus-run-session node bench/app/ipc_loop_cpu.mjs build/release/bin/veltrix [seconds]
// Needs WebKitWebDriver on PATH; VELTRIX_UI_DIR serves another page build.
import { spawn, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { WebDriver } from "../../ui/e2e/webdriver.mjs";

const [bin, secondsArg = "8"] = process.argv.slice(2);
if (!bin) {
  console.error(
    "usage: node ipc_loop_cpu.mjs <veltrix executable> [seconds per variant]",
  );
  process.exit(2);
}
const seconds = Number(secondsArg);
const port = 5200 + Math.floor(Math.random() * 300);
const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
  stdio: "ignore",
});
await new Promise((r) => setTimeout(r, 800));
const wd = new WebDriver(`http://127.0.0.1:${port}`);
const hz =
  Number(
    spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout.trim(),
  ) || 100;

const children = (pid) =>
  spawnSync("sh", ["-c", `cat /proc/${pid}/task/*/children 2>/dev/null`], {
    encoding: "utf8",
  })
    .stdout.split(/\s+/)
    .filter(Boolean)
    .map(Number);
const cmdline = (pid) =>
  readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
const cpuSeconds = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = f.slice(f.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / hz;
};

// The page-side loop: chained timers at 60 Hz like the stream loop, each frame doing `work`.
const loop = (work) => `
  const done = arguments[arguments.length - 1];
  const ipc = window.__VELTRIX_IPC__;
  const session = window.__benchSession;
  const packet = window.__benchPacket;
  let frames = 0;
  const end = performance.now() + ${seconds * 1000};
  const next = performance.now();
  const tick = async (due) => {
    if (performance.now() >= end) return done(frames);
    ${work}
    frames++;
    const at = due + 1000 / 60;
    setTimeout(() => tick(at), Math.max(0, at - performance.now()));
  };
  tick(next);`;

const variants = [
  ["idle (no loop)", null],
  ["timer only", ""],
  ["timer + app_version round trip", `await ipc.invoke('app_version', {});`],
  [
    "timer + V3 LED packet (hid_stream_write_packets)",
    `await ipc.invoke('hid_stream_write_packets', { sessionHandle: session, base64Bytes: packet, packetSize: 1024 });`,
  ],
  [
    "timer + LED packet, reply not awaited",
    `ipc.invoke('hid_stream_write_packets', { sessionHandle: session, base64Bytes: packet, packetSize: 1024 });`,
  ],

  ["idle again", null],
];

try {
  // Home view only: the bench's own loop is the only page work.
  await wd.start({
    "webkitgtk:browserOptions": {
      binary: bin,
      // Two keypads: the page stays on the home view (with one it opens the keypad's views).
      args: ["--automation", "--demo=v3,orlo"],
    },
  });
  await wd.waitFor(
    "the page",
    `return !!window.__VELTRIX_IPC__ && document.readyState === 'complete';`,
    20000,
  );
  const host = Number(
    spawnSync("pgrep", ["-n", "-f", `^${bin}`], {
      encoding: "utf8",
    }).stdout.trim(),
  );
  const web = children(host).find((p) =>
    cmdline(p).includes("WebKitWebProcess"),
  );
  if (!host || !web)
    throw new Error(`processes not found (host ${host}, web ${web})`);
  const opened = await wd.execAsync(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const ipc = window.__VELTRIX_IPC__;
      const list = await ipc.invoke('hid_list_devices', {});
      const v3 = list.find((d) => /V3/.test(d.productName)) ?? list[0];
      window.__benchSession = await ipc.invoke('hid_open_stream_session', { stableId: v3.stableId });
      const bytes = new Uint8Array(1024);
      bytes[0] = 0x4c;
      for (let i = 1; i < 22; i++) bytes[i] = (i * 37) & 0xff;
      window.__benchPacket = btoa(String.fromCharCode(...bytes));
      return v3.productName + ', ' + location.pathname + location.hash;
    })().then(done, (e) => done('error: ' + e));`);
  if (String(opened).startsWith("error")) throw new Error(opened);
  await new Promise((r) => setTimeout(r, 3000)); // let start-up work settle
  console.log(
    `web process CPU in a 60 Hz page loop (${bin}, ${opened}, ${seconds} s each):`,
  );
  for (const [name, work] of variants) {
    const w0 = cpuSeconds(web);
    const h0 = cpuSeconds(host);
    const t0 = Date.now();
    let frames = 0;
    if (work === null) await new Promise((r) => setTimeout(r, seconds * 1000));
    else frames = await wd.execAsync(loop(work));
    const wall = (Date.now() - t0) / 1000;
    const webPct = ((cpuSeconds(web) - w0) / wall) * 100;
    const hostPct = ((cpuSeconds(host) - h0) / wall) * 100;
    const fps = work === null ? "" : `, ${(frames / wall).toFixed(1)} fps`;
    console.log(
      `  ${name.padEnd(50)} web ${webPct.toFixed(1).padStart(5)} %  host ${hostPct.toFixed(1).padStart(5)} %${fps}`,
    );
  }
} finally {
  await wd.quit().catch(() => {});
  driver.kill();
}

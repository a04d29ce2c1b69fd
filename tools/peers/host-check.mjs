// The real host against the peers: `node tools/peers/host-check.mjs <path/to/veltrix>`. Runs it headless with
// --deployment pointing at the peers (TLS with this run's CA) and a recording opener first on PATH, then
// checks app_deployment, http_fetch and install_update (whole, without length, 404, wrong digest) and prints
// the download rate.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  readFileSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { startPeers } from "./index.mjs";

const binary = process.argv[2];
if (!binary) throw new Error("usage: host-check.mjs <veltrix>");
const peers = await startPeers();
const work = join(peers.tls.dir, "host");
mkdirSync(join(work, "bin"), { recursive: true });
const openedLog = join(work, "opened.txt");
writeFileSync(
  join(work, "bin", "xdg-open"),
  `#!/bin/sh\necho "$1" >> "${openedLog}"\n`,
);
chmodSync(join(work, "bin", "xdg-open"), 0o755);
const deployment = peers.writeDeployment(join(work, "deployment.json"));

const big = randomBytes(32 << 20);
const small = randomBytes(300_000);
const sha = (b) => createHash("sha256").update(b).digest("hex");
peers.support.state.files["/d/Veltrix-1.2.0.AppImage"] = { bytes: big };
peers.support.state.files["/d/veltrix_1.2.0_amd64.deb"] = {
  bytes: small,
  mode: "chunked",
};
peers.support.state.releases.stable = {
  release: { version: "1.2.0", entries: [] },
};

const host = spawn(
  binary,
  ["--headless", "--demo=", `--deployment=${deployment}`],
  {
    env: {
      ...process.env,
      PATH: `${join(work, "bin")}:${process.env.PATH}`,
      TMPDIR: work,
    },
    stdio: ["pipe", "pipe", "inherit"],
  },
);
const waiting = new Map();
const channels = new Map();
createInterface({ input: host.stdout }).on("line", (line) => {
  const m = JSON.parse(line);
  if ("channel" in m) return channels.get(m.channel)?.(m.message);
  const w = waiting.get(m.id);
  if (!w) return;
  waiting.delete(m.id);
  if ("err" in m) w.reject(new Error(m.err));
  else w.resolve(m.ok);
});
let nextId = 1;
const call = (cmd, args = {}) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    host.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
  });

let failures = 0;
const check = (what, ok, detail = "") => {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${detail ? ` — ${detail}` : ""}`);
  if (!ok) failures++;
};

try {
  const page = await call("app_deployment");
  check(
    "app_deployment answers the peers",
    page.supportBase === peers.support.base && page.loopbackPort === 46572,
  );
  const manifest = await call("http_fetch", {
    url: `${peers.support.base}/api/downloads/apps/Veltrix/latest-version?channel=stable`,
  });
  check(
    "http_fetch over TLS with the deployment CA",
    manifest.status === 200 &&
      Buffer.from(manifest.body, "base64").toString().includes("1.2.0"),
  );
  await call("http_fetch", { url: "https://example.invalid/" }).then(
    () => check("http_fetch refuses addresses outside the allowlist", false),
    (e) =>
      check(
        "http_fetch refuses addresses outside the allowlist",
        /not allowed/.test(e.message),
        e.message,
      ),
  );

  let progress = 0;
  channels.set(7, (m) => (progress = m.total));
  const started = performance.now();
  const path = await call("install_update", {
    url: `${peers.support.base}/d/Veltrix-1.2.0.AppImage`,
    sha256: sha(big).toUpperCase(),
    onProgress: 7,
  });
  const seconds = (performance.now() - started) / 1000;
  check(
    "install_update downloads, verifies and opens",
    existsSync(path) && readFileSync(openedLog, "utf8").length > 0,
    path,
  );
  check("progress carries the declared length", progress === big.length);
  console.log(
    `download: ${(big.length / 1048576).toFixed(0)} MiB in ${seconds.toFixed(2)} s = ${(big.length / 1048576 / seconds).toFixed(1)} MiB/s`,
  );

  let lastTotal = -1;
  channels.set(8, (m) => (lastTotal = m.total));
  await call("install_update", {
    url: `${peers.support.base}/d/veltrix_1.2.0_amd64.deb`,
    sha256: sha(small),
    onProgress: 8,
  });
  check("a download without length reports total 0", lastTotal === 0);
  for (const [what, url, digest, want] of [
    [
      "404 is reported",
      `${peers.support.base}/d/missing.deb`,
      sha(small),
      /HTTP 404/,
    ],
    [
      "a wrong digest is refused",
      `${peers.support.base}/d/veltrix_1.2.0_amd64.deb`,
      "ab".repeat(32),
      /校验失败/,
    ],
  ]) {
    await call("install_update", { url, sha256: digest, onProgress: 9 }).then(
      () => check(what, false),
      (e) => check(what, want.test(e.message), e.message),
    );
  }
} finally {
  host.stdin.end();
  host.kill();
  await peers.close();
}
process.exit(failures === 0 ? 0 : 1);

// Device API through the WebAssembly module under Node: full-stack exchanges
// per second against the V3 simulator compiled into the test build (every
// bridge call leaves wasm, crosses JS and comes back), and the size of the
// module the page loads.
//   node bench/device_api/wasm_bench.mjs [MODULE_DIR] [SECONDS]
// MODULE_DIR defaults to build/wasm/device/wasm.
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const dir = resolve(process.argv[2] ?? join(root, 'build/wasm/device/wasm'));
const seconds = Number(process.argv[3] ?? 3);

let runtime;
// "veltrix_bridge" over the simulated keypads inside the test module.
const bridge = {
  get_hid_devices: () => runtime.groups.TestSim.get_hid_devices(),
  open_hid_session: (id) => runtime.groups.TestSim.open_hid_session(id),
  close_hid_session: (h) => runtime.groups.TestSim.close_hid_session(h),
  write_hid_report: (h, b64) => runtime.groups.TestSim.write_hid_report(h, b64),
  request_hid_device: async () => null,
  register_global_read_handler() {},
};

async function rate(label, fn) {
  for (let i = 0; i < 20; i++) await fn(); // warm-up
  let n = 0;
  const start = performance.now();
  const until = start + seconds * 1000;
  while (performance.now() < until) {
    await fn();
    n++;
  }
  const elapsed = (performance.now() - start) / 1000;
  console.log(`${label.padEnd(34)} ${String(n).padStart(7)} in ${elapsed.toFixed(2)} s = ${(n / elapsed).toFixed(0)}/s`);
}

const { default: createModule } = await import(pathToFileURL(join(dir, 'veltrix-device-test.mjs')).href);
const { loadDeviceRuntime } = await import(pathToFileURL(join(dir, 'device-runtime.mjs')).href);
runtime = await loadDeviceRuntime(createModule, bridge, { wasmBinary: readFileSync(join(dir, 'veltrix-device-test.wasm')) });
const hid = runtime.HidExports;
const { stableId } = runtime.groups.TestSim.Attach('v3');
const h = await hid.OpenSessionAsync(stableId);

console.log('wasm module under Node, V3 simulator inside the module');
await rate('PingKivoV3Async (1 exchange)', () => hid.PingKivoV3Async(h));
await rate('GetKivoV3HallStatusAsync', () => hid.GetKivoV3HallStatusAsync(h));
await rate('GetKivoV3ConfigAsync (multi-report)', () => hid.GetKivoV3ConfigAsync(h));
await hid.CloseSessionAsync(h);

const wasm = readFileSync(join(dir, 'veltrix-device.wasm'));
console.log(`veltrix-device.wasm: ${wasm.length} bytes raw, ${gzipSync(wasm, { level: 9 }).length} bytes gzip -9`);

// Runs the workloads under Node: node node-bench.mjs <module dir> [label]
// (<module dir> holds veltrix-device-test.{mjs,wasm} and device-runtime.mjs).
// WASM_EH_ONLY (workload keys, comma-separated), WASM_EH_RUNS, WASM_EH_WARM_MS
// and WASM_EH_TRACE (print every run) tune it.
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { formatResults, runWorkloads } from './workload.mjs';

const dir = resolve(process.argv[2] ?? '');
const label = process.argv[3] ?? dir;
const env = process.env;
const { default: createModule } = await import(pathToFileURL(join(dir, 'veltrix-device-test.mjs')).href);
const { loadDeviceRuntime } = await import(pathToFileURL(join(dir, 'device-runtime.mjs')).href);
const options = {
  runs: Number(env.WASM_EH_RUNS ?? 5),
  warmMs: Number(env.WASM_EH_WARM_MS ?? 2000),
  only: (env.WASM_EH_ONLY ?? '').split(',').filter(Boolean),
};
const figures = await runWorkloads(
  createModule,
  loadDeviceRuntime,
  { wasmBinary: readFileSync(join(dir, 'veltrix-device-test.wasm')) },
  options,
);
console.log(formatResults(`Node ${process.versions.node}`, label, figures, Boolean(env.WASM_EH_TRACE)));

// The workloads inside WebKitGTK; the runner serves this folder and the module
// folder under one origin and prints what the page posts to "bench".
import createModule from './veltrix-device-test.mjs';
import { loadDeviceRuntime } from './device-runtime.mjs';
import { formatResults, runWorkloads } from './workload.mjs';

const post = (message) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(message));
const query = new URLSearchParams(location.search);
const options = {
  runs: Number(query.get('runs') ?? 5),
  warmMs: Number(query.get('warmMs') ?? 2000),
  only: (query.get('only') ?? '').split(',').filter(Boolean),
};

window.addEventListener('error', (e) => post({ error: `${e.message} (${e.filename}:${e.lineno})` }));
window.addEventListener('unhandledrejection', (e) => post({ error: String(e.reason?.stack ?? e.reason) }));

try {
  const figures = await runWorkloads(createModule, loadDeviceRuntime, {}, options);
  const engine = query.get('engine') ?? 'WebKitGTK';
  post({ text: formatResults(engine, query.get('label') ?? '', figures, query.has('trace')) });
} catch (e) {
  post({ error: String(e?.stack ?? e) });
}

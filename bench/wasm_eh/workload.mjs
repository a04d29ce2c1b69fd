// The workloads of the exception-handling benchmark, shared by the Node runner
// and the WebKitGTK page. They run against the test build of the device
// module (veltrix-device-test), whose TestSim and TestBench operations give a
// simulated keypad inside the module and two in-module loops.

// "veltrix_bridge" over the module's simulated keypads.
class SimBridge {
  sim = null;
  get_hid_devices() {
    return this.sim.get_hid_devices();
  }
  request_hid_device(filtersJson) {
    return this.sim.request_hid_device(filtersJson);
  }
  open_hid_session(stableId) {
    return this.sim.open_hid_session(stableId);
  }
  close_hid_session(handle) {
    return this.sim.close_hid_session(handle);
  }
  write_hid_report(handle, base64) {
    return this.sim.write_hid_report(handle, base64);
  }
  register_global_read_handler() {
    // The simulated bus hands reports to the module directly.
  }
}

export const WORKLOADS = ['codec', 'throw', 'calls-ok', 'calls-fail', 'ping', 'config-io'];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Loads the module and times the workloads whose key is in `only` (all when
// empty). Each gets a first run (what the engine's first tiers make of it),
// then repeated runs for at least `warmMs`, then `runs` measured ones, whose
// median is the warm figure. Returns { loadMs, results: [{ key, name, count,
// firstMs, ms, usPerOp, all }] }; throws when a workload's answer is wrong.
export async function runWorkloads(createModule, loadDeviceRuntime, moduleOptions = {}, options = {}) {
  const { runs = 5, warmMs = 2000, only = [] } = options;
  const bridge = new SimBridge();
  const started = performance.now();
  const runtime = await loadDeviceRuntime(createModule, bridge, moduleOptions);
  const loadMs = performance.now() - started;
  bridge.sim = runtime.groups.TestSim;
  const hid = runtime.HidExports;
  const bench = runtime.groups.TestBench;
  const t = runtime.groups.TestExports;

  const { stableId } = bridge.sim.Attach('v3', JSON.stringify({ serial: 'BENCH001' }));
  const h = await hid.OpenSessionAsync(stableId);
  const missing = 999999;
  let configJson = '';

  const expect = (what, actual, wanted) => {
    if (actual !== wanted) throw new Error(`${what}: got ${actual}, expected ${wanted}`);
  };
  const workloads = [
    {
      key: 'codec',
      name: 'config JSON->CBOR->JSON in wasm',
      count: 50,
      setup: async () => {
        configJson = await hid.GetKivoV3ConfigAsync(h);
      },
      run: (n) => {
        if (!(bench.ConfigCodec(configJson, n) > 0)) throw new Error('ConfigCodec produced nothing');
      },
    },
    {
      key: 'throw',
      name: 'throw+catch across 3 coroutine frames',
      count: 2000,
      run: (n) => expect('ThrowCatch', bench.ThrowCatch(n), n),
    },
    {
      key: 'calls-ok',
      name: 'async calls through the loader, ok',
      count: 500,
      run: async (n) => {
        for (let i = 0; i < n; i++) expect('RangeAsync', await t.RangeAsync(i % 256), i % 256);
      },
    },
    {
      key: 'calls-fail',
      name: 'async calls through the loader, failing',
      count: 500,
      run: async (n) => {
        for (let i = 0; i < n; i++) {
          const message = await hid.PingKivoV3Async(missing).then(
            () => 'resolved',
            (e) => e.message,
          );
          expect('failing ping', message, `session ${missing} 未打开。`);
        }
      },
    },
    {
      key: 'ping',
      name: 'ping round trips with the simulator',
      count: 50,
      run: async (n) => {
        for (let i = 0; i < n; i++) JSON.parse(await hid.PingKivoV3Async(h));
      },
    },
    {
      key: 'config-io',
      name: 'config get+set with the simulator',
      count: 10,
      run: async (n) => {
        for (let i = 0; i < n; i++) await hid.SetKivoV3ConfigAsync(h, await hid.GetKivoV3ConfigAsync(h));
      },
    },
  ];

  const results = [];
  for (const w of workloads.filter((x) => only.length === 0 || only.includes(x.key))) {
    await w.setup?.();
    const timed = async () => {
      const t0 = performance.now();
      await w.run(w.count);
      return performance.now() - t0;
    };
    const all = [await timed()];
    for (let spent = all[0]; spent < warmMs; ) spent += all[all.push(await timed()) - 1];
    const measured = [];
    for (let r = 0; r < runs; r++) measured.push(all[all.push(await timed()) - 1]);
    const ms = median(measured);
    const usPerOp = (ms * 1000) / w.count;
    results.push({ key: w.key, name: w.name, count: w.count, firstMs: all[0], ms, usPerOp, all });
  }
  await hid.CloseSessionAsync(h);
  return { loadMs, results };
}

// One line per workload, each naming the engine and the build, so the output
// of several runs can be read side by side.
export function formatResults(engine, label, { loadMs, results }, trace = false) {
  const head = `${engine} [${label}]`;
  const lines = [`${head} module load ${loadMs.toFixed(1)} ms`];
  for (const r of results) {
    const what = `${r.name} x${r.count}`.padEnd(46);
    const first = `${r.firstMs.toFixed(1)} ms`.padStart(10);
    const warm = `${r.ms.toFixed(1)} ms`.padStart(10);
    lines.push(`${head} ${what} first${first}  warm${warm} = ${r.usPerOp.toFixed(1).padStart(8)} us/op`);
    if (trace) lines.push(`    every run (ms): ${r.all.map((x) => x.toFixed(0)).join(' ')}`);
  }
  return lines.join('\n');
}

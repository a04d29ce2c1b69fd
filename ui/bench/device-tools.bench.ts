// @vitest-environment node
// Figures for the tool views against the device layer's simulated keypads (wasm test build), through
// the page's command queue (one call at a time, 30 ms apart): monitor and hall-status reads per
// second against what the interval asks, and the PC-macro TAP gap achieved against the 8 ms asked.
// Run: npx vitest bench --run bench/device-tools.bench.ts
import { bench, describe } from 'vitest';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useProductV3Store } from '../stores/product-v3';
import { wasmApp, type WasmDevices } from '../testing/wasm-device';
import { OP } from '../tools/macro-instructions';
import { TAP_GAP_MS } from '../tools/pc-macro-executor';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const WINDOW_MS = 3000;

async function connect(model: 'v3' | 'orlo', serial: string) {
  const dev = await wasmApp();
  const { stableId } = dev.sim.Attach(model, JSON.stringify({ serial }));
  await useDeviceRuntimeStore().ensureLoaded();
  const store = useProductV3Store();
  await useDevicesStore().refresh();
  store.activeStableId = stableId;
  while (!store.isConnected) await sleep(5);
  await store.refreshConfig();
  return { store, dev };
}

/** Stamps every device-API call as the queue lets it through. */
function stamp(dev: WasmDevices): { name: string; at: number }[] {
  const out: { name: string; at: number }[] = [];
  const own = dev.calls.push.bind(dev.calls);
  dev.calls.push = (...names: string[]) => {
    for (const name of names) out.push({ name, at: performance.now() });
    return own(...names);
  };
  return out;
}

const perSecond = (n: number, ms: number) => ((n * 1000) / ms).toFixed(1);
const once = { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 };

describe('poll rates', () => {
  for (const [model, asked] of [
    ['v3', 50],
    ['v3', 30],
    ['orlo', 50],
  ] as const) {
    bench(
      `${model} monitor at ${asked} ms`,
      async () => {
        const { store } = await connect(model, `BM${model}${asked}`);
        store.startMonitor(asked);
        await sleep(500);
        const before = store.debugStats.frames;
        await sleep(WINDOW_MS);
        const frames = store.debugStats.frames - before;
        store.stopMonitor();
        console.log(
          `figure ${model} monitor asked ${asked} ms (${perSecond(1, asked)}/s without the queue): ` +
            `${perSecond(frames, WINDOW_MS)} reads/s achieved, last ${store.debugStats.lastMs?.toFixed(0)} ms, ` +
            `max ${store.debugStats.maxMs?.toFixed(0)} ms of the last 60`,
        );
      },
      once,
    );
  }

  bench(
    'v3 hall status at 200 ms',
    async () => {
      const { store } = await connect('v3', 'BMHALL');
      store.startHallStatusPoll();
      await sleep(500);
      const before = store.hallStats.frames;
      await sleep(WINDOW_MS);
      const frames = store.hallStats.frames - before;
      store.stopHallStatusPoll();
      console.log(`figure v3 hall status asked 200 ms (5.0/s): ${perSecond(frames, WINDOW_MS)} reads/s achieved`);
    },
    once,
  );
});

describe('PC-macro TAP gap', () => {
  bench(
    'v3 ten TAPs',
    async () => {
      const { store, dev } = await connect('v3', 'BMTAP');
      // The inject interface exists only with PC-macro support on; the keypad re-enumerates.
      const handle = store.activeSession?.sessionHandle;
      store.edit((c) => {
        c.pcMacrosEnabled = true;
      });
      while (!store.isConnected || store.activeSession?.sessionHandle === handle) await sleep(20);
      await store.refreshConfig();
      const calls = stamp(dev);
      const taps = 10;
      const run = store.runPcMacro({
        eventId: 0,
        instructions: [
          ...Array.from({ length: taps }, () => ({ op: OP.TAP, arg1: 1, arg2: 4 })),
          { op: OP.END, arg1: 0, arg2: 0 },
        ],
      });
      const result = await run;
      const at = calls.filter((c) => c.name === 'InjectKivoV3HidReportAsync').map((c) => c.at);
      const downUp = at.filter((_, i) => i % 2 === 1).map((t, i) => t - (at[i * 2] ?? t));
      const avg = downUp.reduce((a, b) => a + b, 0) / Math.max(1, downUp.length);
      const span = (at.at(-1) ?? 0) - (at[0] ?? 0);
      if (result?.end !== 'end') {
        // The simulated keypad comes back from the re-enumeration with support off (read from flash).
        console.log(
          `figure PC-macro TAP: not measured, the run ended "${result?.end}" (${result?.error ?? ''}); ` +
            `pcMacrosEnabled after the reconnect: ${String(store.lastConfig?.pcMacrosEnabled)}`,
        );
        return;
      }
      console.log(
        `figure PC-macro TAP (${result?.end}, ${at.length} reports): down → up ${avg.toFixed(1)} ms on average ` +
          `(asked ${TAP_GAP_MS} ms); ${taps} TAPs from first down to last up ${span.toFixed(0)} ms`,
      );
    },
    once,
  );
});

// @vitest-environment node
// Frames per second of the LED stream over device commands (the browser V3 and the V2 models'
// path) against the device layer's simulated keypads, and the time of one script-free frame.
// Run: npx vitest bench --run bench/lighting.bench.ts
import { bench, describe } from 'vitest';
import { builtinFrame } from '../lighting/effects';
import { useV2LedStreamStore, useV3LedStreamStore } from '../lighting/stores';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useKivoV2Store } from '../stores/kivo-v2';
import { useProductV3Store } from '../stores/product-v3';
import { wasmApp } from '../testing/wasm-device';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

for (const model of ['v3', 'v2'] as const) {
  describe(`${model}: LED frames over device commands`, () => {
    bench(
      `${model} frames per second (3 s of streaming)`,
      async () => {
        const dev = await wasmApp();
        const { stableId } = dev.sim.Attach(model, JSON.stringify({ serial: `LED-${model}` }));
        await useDeviceRuntimeStore().ensureLoaded();
        const session = model === 'v2' ? useKivoV2Store() : useProductV3Store();
        await useDevicesStore().refresh();
        session.activeStableId = stableId;
        while (!session.isConnected) await sleep(5);
        const stream = model === 'v2' ? useV2LedStreamStore() : useV3LedStreamStore();
        stream.effect = 'rainbow';
        const name = model === 'v2' ? 'SendKivoV2LedFrameAsync' : 'SendKivoV3LedFrameAsync';
        if (!(await stream.start(stableId))) throw new Error('the stream did not start');
        const before = dev.calls.filter((c) => c === name).length;
        const t0 = performance.now();
        await sleep(3000);
        const frames = dev.calls.filter((c) => c === name).length - before;
        const fps = (frames * 1000) / (performance.now() - t0);
        await stream.stopManual();
        console.log(`${model}: ${fps.toFixed(1)} frames per second over device commands (shown: last ${stream.fps})`);
      },
      { iterations: 1, warmupIterations: 0, time: 0 },
    );
  });
}

describe('frame computation', () => {
  let t = 0;
  bench('rainbow, 7 LEDs', () => {
    builtinFrame('rainbow', { n: 7, t: (t += 16.7), speed: 50, colour: '#ff8000', freq: null });
  });
});

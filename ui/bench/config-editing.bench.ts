// @vitest-environment node
// Figures for configuration editing against the device layer's simulated keypads (wasm test build):
// slider release until the keypad holds the value, save to flash, export and import.
// Run: npx vitest bench --run bench/config-editing.bench.ts
// VELTRIX_ZERO_DELAY=timeout loads the device layer with plain zero-delay setTimeout continuations (the
// figures before they went through a MessageChannel).
import { bench, describe } from 'vitest';
import { buildExportFile } from '../config/device-file';
import type { EditableConfig } from '../config/types';
import { importConfig } from '../services/config-transfer';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useKivoV2Store } from '../stores/kivo-v2';
import type { ModelStore } from '../stores/model-store';
import { useProductV3Store } from '../stores/product-v3';
import { wasmApp, type WasmDevices } from '../testing/wasm-device';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function connect(model: 'v3' | 'orlo' | 'v2', serial: string): Promise<{ store: ModelStore; dev: WasmDevices }> {
  const dev = await wasmApp();
  const { stableId } = dev.sim.Attach(model, JSON.stringify({ serial }));
  await useDeviceRuntimeStore().ensureLoaded();
  const store: ModelStore = model === 'v2' ? useKivoV2Store() : useProductV3Store();
  await useDevicesStore().refresh();
  store.activeStableId = stableId;
  while (!store.isConnected) await sleep(5);
  await store.refreshConfig();
  store.selectAllKeys(model === 'orlo' ? 64 : model === 'v2' ? 4 : 7);
  return { store, dev };
}

/** Until the device layer has answered `count` more SetConfig calls of this model. */
async function writesDone(dev: WasmDevices, name: string, before: number): Promise<void> {
  while (dev.calls.filter((c) => c === name).length <= before) await sleep(1);
  await new Promise((r) => setTimeout(r, 0));
}

let value = 0;
const next = () => (value = (value + 7) % 90);

for (const [model, set] of [
  ['v3', 'SetKivoV3ConfigAsync'],
  ['orlo', 'SetKivoV3ConfigAsync'],
  ['v2', 'SetKivoV2ConfigAsync'],
] as const) {
  describe(`${model}: slider release until the keypad holds the value`, () => {
    let ctx: { store: ModelStore; dev: WasmDevices } | null = null;
    bench(
      `${model} release → held`,
      async () => {
        ctx ??= await connect(model, `BENCH${model.toUpperCase()}`);
        const { store, dev } = ctx;
        if (model === 'v2') {
          // The local copy goes out 100 ms after the last change.
          const before = dev.calls.filter((c) => c === set).length;
          store.batchUpdateRt({ deadZone: next() });
          await writesDone(dev, set, before);
          await store.flush();
        } else {
          const cfg = JSON.parse(JSON.stringify(store.workingConfig)) as EditableConfig;
          for (const k of cfg.layers?.[0]?.keyRtConfigs ?? []) k.deadZone = next();
          await store.setConfig(cfg as never);
        }
      },
      { iterations: 20, warmupIterations: 2, time: 0 },
    );
  });
}

describe('save, export and import (V3)', () => {
  let ctx: { store: ModelStore; dev: WasmDevices } | null = null;
  let file = '';
  const get = async () => (ctx ??= await connect('v3', 'BENCHSAVE'));
  bench(
    'save to flash',
    async () => {
      const { store } = await get();
      store.batchUpdateRt({ releaseDeadZone: next() });
      await store.saveConfig();
    },
    { iterations: 10, warmupIterations: 1, time: 0 },
  );
  bench(
    'export (macros read, file built)',
    async () => {
      const { store } = await get();
      await store.flush();
      await store.loadAllMacros();
      file = buildExportFile({
        product: 'v3',
        config: store.workingConfig as EditableConfig,
        macros: (store.activeSession?.macros ?? {}) as Record<number, { op: number; arg1: number; arg2: number }[]>,
      });
    },
    { iterations: 5, warmupIterations: 1, time: 0 },
  );
  bench(
    'import (validate, write, save)',
    async () => {
      const { store } = await get();
      if (!file) file = buildExportFile({ product: 'v3', config: store.workingConfig as EditableConfig, macros: {} });
      await importConfig('v3', store, file, { confirm: false });
    },
    { iterations: 5, warmupIterations: 1, time: 0 },
  );
});

describe('device layer: V3 configuration read + write (no page queue)', () => {
  let ctx: { store: ModelStore; dev: WasmDevices } | null = null;
  bench(
    'v3 GetConfig + SetConfig',
    async () => {
      ctx ??= await connect('v3', 'BENCHRW');
      const { store, dev } = ctx;
      const handle = store.activeSession?.sessionHandle ?? 0;
      const text = await dev.hid.GetKivoV3ConfigAsync(handle);
      const cfg = JSON.parse(text) as EditableConfig;
      for (const k of cfg.layers?.[0]?.keyRtConfigs ?? []) k.deadZone = next();
      await dev.hid.SetKivoV3ConfigAsync(handle, JSON.stringify(cfg));
    },
    { iterations: 20, warmupIterations: 2, time: 0 },
  );
});

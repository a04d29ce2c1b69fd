// @vitest-environment node
// Store operations against the device layer itself (its wasm test build and simulated keypads): what
// the keypad ends up holding, as read back through the device API.
import { describe, expect, it } from 'vitest';
import type { EditableConfig, LayerConfig } from '../config/types';
import { wasmApp, type WasmDevices } from '../testing/wasm-device';
import { useDeviceRuntimeStore } from './device-runtime';
import { useDevicesStore } from './devices';
import { useKivoV2SeGen2Store } from './kivo-v2-se-gen2';
import { useKivoV2Store } from './kivo-v2';
import type { ModelStore } from './model-store';
import { useProductV3Store } from './product-v3';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function until<T>(what: string, probe: () => T | null | undefined | false, limitMs = 10000): Promise<T> {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

/** Attaches a simulated keypad and returns its connected store with the configuration read. */
async function connected(devices: WasmDevices, model: string, serial: string): Promise<ModelStore> {
  const { stableId } = devices.sim.Attach(model, JSON.stringify({ serial }));
  await useDeviceRuntimeStore().ensureLoaded();
  const store: ModelStore =
    model === 'v2' ? useKivoV2Store() : model === 'v2-se-gen2' ? useKivoV2SeGen2Store() : useProductV3Store();
  await useDevicesStore().refresh();
  store.activeStableId = stableId;
  await until(`${model} connected`, () => store.isConnected);
  await store.refreshConfig();
  await until(`${model} configuration`, () => store.workingConfig);
  return store;
}

/** The configuration as the keypad reports it now, read through the device API on the store's session. */
async function deviceConfig(devices: WasmDevices, store: ModelStore, get: keyof WasmDevices['hid']) {
  const h = store.activeSession?.sessionHandle ?? 0;
  const text = await (devices.hid[get] as (h: number) => Promise<string>)(h);
  return JSON.parse(text) as EditableConfig;
}
const layer0 = (c: EditableConfig) => (c.layers ?? c.profiles ?? [])[0] as LayerConfig;

describe('configuration editing on the device layer', () => {
  it('V3: dead zones and a keymap slot reach the keypad and survive save and a fresh read', async () => {
    const devices = await wasmApp();
    const store = await connected(devices, 'v3', 'CFGV3A');
    store.selectAllKeys(7);
    expect(store.batchUpdateRt({ releaseDeadZone: 50 })).toBeNull();
    expect(store.batchUpdateRt({ deadZone: 60 })).toBe(49);
    store.edit((cfg) => {
      const km = layer0(cfg).keymaps[1];
      if (km?.[0]) km[0][1] = { type: 4, value: 0xe9 };
    });
    // The first edit goes at once; the two made while it is on its way go as one write of the newest.
    await until('the writes', () => devices.calls.filter((c) => c === 'SetKivoV3ConfigAsync').length === 2);
    expect(await store.saveConfig()).toBe(true);
    expect(store.isDirty).toBe(false);
    const back = layer0(await deviceConfig(devices, store, 'GetKivoV3ConfigAsync'));
    expect(back.keyRtConfigs.map((k) => [k.deadZone, k.releaseDeadZone])).toEqual(Array(7).fill([49, 50]));
    expect(back.keymaps[1]?.[0]?.[1]).toEqual({ type: 4, value: 0xe9 });
  });

  it('V2: three quick changes send one configuration; dirty follows the device', async () => {
    const devices = await wasmApp();
    const store = await connected(devices, 'v2', 'CFGV2A');
    expect(store.isDirty).toBe(false);
    store.selectAllKeys(4);
    store.batchUpdateRt({ deadZone: 12 });
    store.batchUpdateRt({ rtEnabled: true });
    store.batchUpdateRt({ pressPercentage: 20 });
    await sleep(400);
    expect(devices.calls.filter((c) => c === 'SetKivoV2ConfigAsync')).toHaveLength(1);
    await store.refreshConfig();
    expect(store.isDirty).toBe(true);
    expect(layer0(await deviceConfig(devices, store, 'GetKivoV2ConfigAsync')).keyRtConfigs[3]).toMatchObject({
      deadZone: 12,
      rtEnabled: true,
      pressPercentage: 20,
    });
    expect(await store.saveConfig()).toBe(true);
    await store.refreshConfig();
    expect(store.isDirty).toBe(false);
  });

  it('V2: a third slot on a one-slot keymap is accepted because every key is padded', async () => {
    const devices = await wasmApp();
    const store = await connected(devices, 'v2', 'CFGV2B');
    const { setKeyAction } = await import('../config/keymap');
    store.edit((cfg) => setKeyAction(layer0(cfg), 0, 1, 2, { type: 3, value: 1 }));
    expect(await store.flush()).toBe(true);
    expect(store.commandError ?? null).toBeNull();
    const back = layer0(await deviceConfig(devices, store, 'GetKivoV2ConfigAsync'));
    expect(back.keymaps[0]?.[1]).toEqual([
      { type: 1, value: 5 },
      { type: 0, value: 0 },
      { type: 3, value: 1 },
    ]);
  });

  it('V2 SE: a curve for two keys uses one pool slot on the keypad', async () => {
    const devices = await wasmApp();
    const store = await connected(devices, 'v2-se-gen2', 'CFGSEA');
    store.toggleKeySelected(0);
    store.toggleKeySelected(2);
    expect(
      store.batchUpdateCurveAnchors('rt', [
        { x: 60, y: 35 },
        { x: 140, y: 165 },
      ]),
    ).toBe(true);
    expect(await store.flush()).toBe(true);
    const back = layer0(await deviceConfig(devices, store, 'GetKivoV2SeGen2ConfigAsync'));
    expect(back.curvePool).toEqual([[60, 35, 140, 165]]);
    expect(back.keyRtConfigs.map((k) => k.rtCurveRef)).toEqual([1, 0, 1, 0, 0, 0]);
  });

  it('Orlo: an exported file imports back into the keypad; a V3 file is refused', async () => {
    const devices = await wasmApp();
    const store = await connected(devices, 'orlo', 'CFGORA');
    const { buildExportFile } = await import('../config/device-file');
    const { importConfig } = await import('../services/config-transfer');
    store.toggleKeySelected(63);
    store.batchUpdateRt({ releaseDeadZone: 33 });
    expect(await store.saveMacro(1, [{ op: 4, arg1: 4, arg2: 0 }])).toBe(true);
    const { failed } = await store.loadAllMacros();
    expect(failed).toEqual([]);
    const text = buildExportFile({
      product: 'orlo',
      config: store.workingConfig as EditableConfig,
      macros: (store.activeSession?.macros ?? {}) as Record<number, { op: number; arg1: number; arg2: number }[]>,
    });
    store.batchUpdateRt({ releaseDeadZone: 2 });
    expect(await importConfig('v3', store, text, { confirm: false })).toBe('refused');
    expect(await importConfig('orlo', store, text, { confirm: false })).toBe('done');
    const back = layer0(await deviceConfig(devices, store, 'GetKivoV3ConfigAsync'));
    expect(back.keyRtConfigs[63]?.releaseDeadZone).toBe(33);
    const macro = JSON.parse(await devices.hid.GetKivoV3MacroAsync(store.activeSession?.sessionHandle ?? 0, 1)) as {
      instructions: unknown[];
    };
    expect(macro.instructions).toEqual([
      { op: 4, arg1: 4, arg2: 0 },
      { op: 0, arg1: 0, arg2: 0 },
    ]);
  });
});

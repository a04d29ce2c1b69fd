// @vitest-environment node
// The device lighting settings against the device layer's simulated keypads: the firmware takes
// the written configuration (its codec refuses a profile with unknown or missing fields) and
// reports the values back.
import { describe, expect, it } from 'vitest';
import type { EditableConfig, LayerConfig } from '../config/types';
import { capabilitiesOf, type ProductKey } from '../services/products';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useKivoV2SeGen2Store } from '../stores/kivo-v2-se-gen2';
import { useKivoV2Store } from '../stores/kivo-v2';
import { useProductV3Store } from '../stores/product-v3';
import type { ModelStore } from '../stores/model-store';
import { wasmApp, type WasmDevices } from '../testing/wasm-device';
import { applyDeviceLighting, deviceLightingModel, type DeviceLighting } from './device-lighting';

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

const CASES = [
  { model: 'v3', family: 'KivoV3', store: useProductV3Store },
  { model: 'v2', family: 'KivoV2', store: useKivoV2Store },
  { model: 'v2-se-gen2', family: 'KivoV2SeGen2', store: useKivoV2SeGen2Store },
] as const;

async function connected(devices: WasmDevices, model: ProductKey, serial: string, make: () => ModelStore) {
  const { stableId } = devices.sim.Attach(model, JSON.stringify({ serial }));
  await useDeviceRuntimeStore().ensureLoaded();
  const store = make();
  await useDevicesStore().refresh();
  store.activeStableId = stableId;
  await until(`${model} connected`, () => store.isConnected);
  await store.refreshConfig();
  await until(`${model} configuration`, () => store.workingConfig);
  return { store, stableId };
}

describe('device lighting on the simulated keypads', () => {
  it.each(CASES)('$model: mode, brightness, speed, colour, overlay and flow reach the keypad', async (c) => {
    const devices = await wasmApp();
    const { store, stableId } = await connected(devices, c.model, `LED-${c.model}`, c.store);
    const capability = capabilitiesOf(c.model).lighting;
    const fw = deviceLightingModel(c.model);
    if (!capability || !fw) throw new Error('no lighting');
    const change: Partial<DeviceLighting> = {
      mode: fw.flowMode,
      brightness: 37,
      speed: 63,
      colour: 0x20c0ff,
      reactiveOverlay: true,
      flowReverse: true,
    };
    store.edit((cfg) => applyDeviceLighting(cfg, change, { capability, model: fw, layerIndex: 0 }), stableId);
    expect(await store.flush(stableId)).toBe(true);
    await until('the write', () => devices.calls.includes(`Set${c.family}ConfigAsync`));
    await sleep(50);
    const h = store.activeSession?.sessionHandle ?? 0;
    const get = devices.hid[`Get${c.family}ConfigAsync` as keyof WasmDevices['hid']] as (h: number) => Promise<string>;
    const back = JSON.parse(await get(h)) as EditableConfig;
    const layers = (back.layers ?? back.profiles ?? []) as LayerConfig[];
    expect(layers[0]).toMatchObject({
      ledMode: fw.flowMode,
      ledBrightness: 37,
      ledSpeed: 63,
      ledColor: 0x20c0ff,
      ledReactiveOverlay: true,
      ledFlowReverse: true,
    });
    if (capability.perLedColours) expect(new Set(layers[0]?.ledColors as number[])).toEqual(new Set([0x20c0ff]));
    // The V2 family's settings are the device's: every profile holds them.
    if (capability.scope === 'global') expect(layers.every((l) => l.ledMode === fw.flowMode)).toBe(true);
    else if (layers.length > 1) expect(layers[1]?.ledMode).not.toBe(fw.flowMode);
  });
});

// @vitest-environment node
// Calibration, middle points and the debug poller against the device layer's simulated V3.
import { describe, expect, it } from 'vitest';
import { wasmApp, type WasmDevices } from '../testing/wasm-device';
import { useDeviceRuntimeStore } from './device-runtime';
import { useDevicesStore } from './devices';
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

async function v3(devices: WasmDevices, serial: string) {
  const { stableId } = devices.sim.Attach('v3', JSON.stringify({ serial }));
  await useDeviceRuntimeStore().ensureLoaded();
  const store = useProductV3Store();
  await useDevicesStore().refresh();
  store.activeStableId = stableId;
  await until('connected', () => store.isConnected);
  await until('configuration', () => store.lastConfig);
  return store;
}

describe('device tools on the simulated V3', () => {
  it('calibrating selected keys calibrates exactly those, then re-reads status and configuration', async () => {
    const devices = await wasmApp();
    const store = await v3(devices, 'T1');
    devices.calls.length = 0;
    expect(await store.calibrateKeys([])).toBe(false);
    expect(devices.calls).toEqual([]);
    expect(await store.calibrateKeys([4, 1, 4])).toBe(true);
    expect(devices.calls).toEqual(['CalibrateKivoV3KeysAsync', 'GetKivoV3HallStatusAsync', 'GetKivoV3ConfigAsync']);
    const keys = store.hallStatus?.keys ?? [];
    expect(keys).toHaveLength(7);
    expect(keys.map((k, i) => (k.isCalibrating ? i : -1)).filter((i) => i >= 0)).toEqual([1, 4]);
  });

  it('a middle-point file is written as one command per value and reads back', async () => {
    const devices = await wasmApp();
    const store = await v3(devices, 'T2');
    const middles = [4096, 4100, 4100, 4096, 4100, 4100, 4100];
    devices.calls.length = 0;
    const out = await store.importMiddlePoints(
      JSON.stringify({ schemaVersion: 1, productKey: 'v3', keyCount: 7, middles }),
      7,
    );
    expect(out).toEqual({ ok: true, groups: 2, total: 7, failed: [] });
    expect(devices.calls.filter((c) => c === 'ResetKivoV3MiddlePointAsync')).toHaveLength(2);
    const exported = await store.exportMiddlePoints();
    expect(exported).toEqual({ ok: true, middles });
  });

  it('a refused file sends nothing', async () => {
    const devices = await wasmApp();
    const store = await v3(devices, 'T3');
    devices.calls.length = 0;
    const out = await store.importMiddlePoints(
      JSON.stringify({ schemaVersion: 1, productKey: 'v3', keyCount: 7, middles: [1, 2, 3, 4, 5, 6, 70000] }),
      7,
    );
    expect(out.ok).toBe(false);
    expect(devices.calls).toEqual([]);
  });

  it('key state and the monitor share one poller; the last release stops it', async () => {
    const devices = await wasmApp();
    const store = await v3(devices, 'T4');
    devices.calls.length = 0;
    store.acquireKeyState();
    store.acquireKeyState();
    store.startMonitor(50);
    await until('snapshots', () => store.debugStats.frames >= 3);
    expect(store.keyStates()).toEqual(Array(7).fill(false));
    store.releaseKeyState();
    store.releaseKeyState();
    store.stopMonitor();
    await sleep(120);
    const n = devices.calls.filter((c) => c === 'GetKivoV3DebugAsync').length;
    await sleep(200);
    expect(devices.calls.filter((c) => c === 'GetKivoV3DebugAsync')).toHaveLength(n);
    expect(store.debugStats).toMatchObject({ polling: false, lastError: null });
  });
});

describe('mode changes that re-enumerate', () => {
  // The simulated unit boots its application afresh on re-enumeration, so what the keypad holds
  // afterwards is not checked here; the page's side is: it follows the reconnect and stays dirty.
  it('an accepted NKRO switch reconnects on the success path and keeps the session dirty', async () => {
    const devices = await wasmApp();
    const store = await v3(devices, 'T5');
    const cfg = JSON.parse(JSON.stringify(store.lastConfig)) as Record<string, unknown>;
    cfg.keyboardMode = cfg.keyboardMode === 1 ? 0 : 1;
    const handle = store.activeSession?.sessionHandle;
    expect(await store.setConfig(cfg as never)).toBe(true);
    expect(devices.calls.slice(-2)).toEqual(['SetKivoV3ConfigAsync', 'CloseSessionAsync']);
    await until('reconnected', () => store.isConnected && store.activeSession?.sessionHandle !== handle);
    await until('configuration read again', () => store.lastConfig);
    await sleep(100);
    expect(store.isDirty).toBe(true);
  });
});

// The device layer's test build (build/wasm: veltrix-device-test) with its simulated keypads, loaded
// under Node and wired behind the page's stores, so store operations run against the real device layer.
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createPinia, setActivePinia } from 'pinia';
import type { DeviceRuntime, HidExportsApi } from '../bridge/device-runtime';
import { setDeviceRuntimeLoader } from '../bridge/device-runtime';
import { setBridgeChoice } from '../bridge/select';
import type { VeltrixBridge } from '../bridge/types';
import { withPromptTimers } from '../device/prompt-timers';
import { setAppLocale } from '../i18n';
import { SETTINGS_KEY } from '../stores/settings';

const moduleDir = process.env.VELTRIX_DEVICE_MODULE_DIR
  ? resolve(process.env.VELTRIX_DEVICE_MODULE_DIR)
  : fileURLToPath(new URL('../../build/wasm/device/wasm', import.meta.url));

type Group = Record<string, (...args: unknown[]) => unknown>;
export interface TestSim {
  Attach(model: string, optionsJson?: string): { index: number; stableId: string };
}

export interface WasmDevices {
  hid: HidExportsApi;
  sim: TestSim;
  /** Device-API calls by name since the last reset. */
  calls: string[];
}

let loaded: Promise<WasmDevices> | null = null;

const nodeImport = (url: string): Promise<unknown> => import(/* @vite-ignore */ url);

/** Tests of this kind run in Node (whose loader serves the module); the stores only need storage. */
function ensureStorage(): void {
  if (typeof globalThis.localStorage !== 'undefined') return;
  const data = new Map<string, string>();
  globalThis.localStorage = {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, String(v)),
    removeItem: (k: string) => void data.delete(k),
    clear: () => data.clear(),
    key: (i: number) => [...data.keys()][i] ?? null,
    get length() {
      return data.size;
    },
  };
}

async function load(): Promise<WasmDevices> {
  const factoryPath = join(moduleDir, 'veltrix-device-test.mjs');
  const wasmPath = join(moduleDir, 'veltrix-device-test.wasm');
  const loaderPath = join(moduleDir, 'device-runtime.mjs');
  const missing = [factoryPath, wasmPath, loaderPath].filter((f) => !existsSync(f));
  if (missing.length > 0) throw new Error(`the device test module is not built: missing ${missing.join(', ')}`);
  const { default: createModule } = (await nodeImport(pathToFileURL(factoryPath).href)) as {
    default: (args: object) => Promise<unknown>;
  };
  const { loadDeviceRuntime } = (await nodeImport(pathToFileURL(loaderPath).href)) as {
    loadDeviceRuntime: (
      f: typeof createModule,
      b: object,
      o: { wasmBinary: Uint8Array },
    ) => Promise<{ HidExports: Group; groups: Record<string, Group> }>;
  };
  let sim: Group | null = null;
  const via =
    (name: string) =>
    (...args: unknown[]) => {
      if (!sim) throw new Error('simulator not ready');
      return sim[name]?.(...args);
    };
  const bridge = {
    get_hid_devices: via('get_hid_devices'),
    request_hid_device: via('request_hid_device'),
    open_hid_session: via('open_hid_session'),
    close_hid_session: via('close_hid_session'),
    write_hid_report: via('write_hid_report'),
    register_global_read_handler: () => undefined,
  };
  // As the page loads it; VELTRIX_ZERO_DELAY=timeout keeps plain zero-delay timers (for before/after figures).
  const prompt = process.env.VELTRIX_ZERO_DELAY !== 'timeout';
  const runtime = await loadDeviceRuntime(withPromptTimers(createModule, prompt), bridge, {
    wasmBinary: readFileSync(wasmPath),
  });
  sim = runtime.groups.TestSim ?? null;
  const calls: string[] = [];
  const hid = new Proxy(runtime.HidExports, {
    get(target, prop: string) {
      const fn = target[prop];
      if (typeof fn !== 'function') return fn;
      return (...args: unknown[]) => {
        calls.push(prop);
        return fn(...args);
      };
    },
  }) as unknown as HidExportsApi;
  return { hid, sim: runtime.groups.TestSim as unknown as TestSim, calls };
}

/** Loads the module once per test file; each call gives the stores a fresh Pinia over it. */
export async function wasmApp(): Promise<WasmDevices> {
  loaded ??= load();
  const devices = await loaded;
  devices.calls.length = 0;
  ensureStorage();
  localStorage.clear();
  localStorage.setItem(SETTINGS_KEY, JSON.stringify({ locale: 'zh-CN' }));
  setActivePinia(createPinia());
  setAppLocale('zh-CN');
  const pageBridge: VeltrixBridge = {
    get_hid_devices: () => devices.hid.ListDevicesAsync(),
    request_hid_device: () => Promise.resolve(null),
    open_hid_session: () => Promise.reject(new Error('not used by the page directly')),
    close_hid_session: () => Promise.resolve(),
    write_hid_report: () => Promise.resolve(),
    register_global_read_handler: () => undefined,
    register_global_host_event_handler: () => undefined,
    has_keyboard_collection: () => Promise.resolve(true),
    start_hid_device_change_listener: () => undefined,
    stop_hid_device_change_listener: () => undefined,
  };
  setBridgeChoice({ kind: 'desktop', bridge: pageBridge, ipc: null });
  const runtime: DeviceRuntime = { HidExports: devices.hid, RuntimeExports: { Ping: () => 'pong' } };
  setDeviceRuntimeLoader(() => Promise.resolve(runtime));
  return devices;
}

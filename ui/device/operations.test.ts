// @vitest-environment node
// The operation names the page calls against those the built device module exports: a renamed
// operation fails here instead of at a user's click.
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { beforeAll, describe, expect, it } from 'vitest';
import { HID_OPERATION_NAMES } from '../bridge/device-runtime';
import type { VeltrixBridge } from '../bridge/types';

// The folder the page bundles the module from (vite.config.ts resolves it the same way).
const moduleDir = process.env.VELTRIX_DEVICE_MODULE_DIR
  ? resolve(process.env.VELTRIX_DEVICE_MODULE_DIR)
  : fileURLToPath(new URL('../../build/wasm/device/wasm', import.meta.url));

type Group = Record<string, unknown>;
let exported: { HidExports: Group; RuntimeExports: Group };

beforeAll(async () => {
  const files = ['veltrix-device.mjs', 'veltrix-device.wasm', 'device-runtime.mjs'].map((f) => join(moduleDir, f));
  const missing = files.filter((f) => !existsSync(f));
  if (missing.length > 0) {
    throw new Error(
      `the device module is not built: missing ${missing.join(', ')}. Build the wasm tree (build/wasm) ` +
        'or point VELTRIX_DEVICE_MODULE_DIR at the folder holding veltrix-device.mjs.',
    );
  }
  const [factoryPath, wasmPath, loaderPath] = files as [string, string, string];
  const { default: createModule } = (await import(/* @vite-ignore */ pathToFileURL(factoryPath).href)) as {
    default: (args: object) => Promise<unknown>;
  };
  const { loadDeviceRuntime } = (await import(/* @vite-ignore */ pathToFileURL(loaderPath).href)) as {
    loadDeviceRuntime: (
      factory: typeof createModule,
      bridge: VeltrixBridge,
      options: { wasmBinary: Uint8Array },
    ) => Promise<{ HidExports: Group; RuntimeExports: Group }>;
  };
  // Listing the operations touches no device: a bridge that refuses everything is enough.
  const refuse = () => Promise.reject(new Error('no device in this test'));
  const bridge: VeltrixBridge = {
    get_hid_devices: refuse,
    request_hid_device: refuse,
    open_hid_session: refuse,
    close_hid_session: refuse,
    write_hid_report: refuse,
    register_global_read_handler: () => undefined,
    register_global_host_event_handler: () => undefined,
    has_keyboard_collection: refuse,
    start_hid_device_change_listener: () => undefined,
    stop_hid_device_change_listener: () => undefined,
  };
  exported = await loadDeviceRuntime(createModule, bridge, { wasmBinary: readFileSync(wasmPath) });
}, 60_000);

describe('device API names', () => {
  it('every operation the page calls is exported by the built module', () => {
    const absent = HID_OPERATION_NAMES.filter((name) => typeof exported.HidExports[name] !== 'function');
    expect(absent).toEqual([]);
  });

  it('the readiness probe the runtime store calls is exported', () => {
    expect(typeof exported.RuntimeExports.Ping).toBe('function');
  });
});

// @vitest-environment node
// The device module instantiated from the compile started at page start: it runs the same, it
// fetches nothing more, and a failed instantiation is reported instead of leaving the load hanging.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import createVeltrixDevice from '@device-module/veltrix-device.mjs';
import { loadDeviceRuntime } from '@device-module/device-runtime.mjs';
import type { VeltrixBridge } from '../bridge/types';
import { withCompiledModule } from './load-module';

const moduleDir =
  process.env.VELTRIX_DEVICE_MODULE_DIR ?? fileURLToPath(new URL('../../build/wasm/device/wasm', import.meta.url));

const refuse = () => Promise.reject(new Error('no device in this test'));
const bridge: VeltrixBridge = {
  get_hid_devices: () => Promise.resolve('[]'),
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

// No file by this name: a module that still fetched its own .wasm would fail to load.
const nowhere = { locateFile: () => '/nonexistent/veltrix-device.wasm' };

type Runtime = { RuntimeExports: { Ping(): unknown }; HidExports: { ListDevicesAsync(): Promise<string> } };

describe('device module from an early compile', () => {
  it('runs the operations without fetching the .wasm again', async () => {
    const compiled = await WebAssembly.compile(readFileSync(`${moduleDir}/veltrix-device.wasm`));
    const own = withCompiledModule(createVeltrixDevice, compiled);
    const runtime = (await Promise.race([
      loadDeviceRuntime(own.factory, bridge, nowhere),
      own.failed,
    ])) as unknown as Runtime;
    await expect(Promise.resolve(runtime.RuntimeExports.Ping())).resolves.toBeTypeOf('string');
    await expect(runtime.HidExports.ListDevicesAsync()).resolves.toBe('[]');
  }, 60_000);

  it('reports an instantiation that fails instead of hanging', async () => {
    // (module (import "nope" "f" (func))): the device module's imports do not satisfy it.
    const foreign = await WebAssembly.compile(
      Uint8Array.from([
        0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x02, 0x0a, 0x01, 0x04,
        0x6e, 0x6f, 0x70, 0x65, 0x01, 0x66, 0x00, 0x00,
      ]),
    );
    const own = withCompiledModule(createVeltrixDevice, foreign);
    await expect(Promise.race([loadDeviceRuntime(own.factory, bridge, nowhere), own.failed])).rejects.toThrow(/nope/);
  }, 60_000);
});

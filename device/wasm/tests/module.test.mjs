// The device module under Node, through the same loader the page uses.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { before, describe, it } from 'node:test';

const dir = process.env.VELTRIX_DEVICE_MODULE_DIR;
assert.ok(dir, 'VELTRIX_DEVICE_MODULE_DIR must name the build folder of the module');

// A bridge that records calls and answers like the host would.
class RecordingBridge {
  calls = [];
  readHandler = null;
  async get_hid_devices() {
    this.calls.push(['get_hid_devices']);
    return JSON.stringify([{ vendorId: 0x5d3e, productId: 0xf004, stableId: 'VID_5D3E&PID_F004&SN_1' }]);
  }
  async write_hid_report(handle, base64) {
    this.calls.push(['write_hid_report', handle, base64]);
  }
  async open_hid_session(stableId) {
    throw new Error(`找不到 stableId=${stableId} 的设备（用户可能撤销授权或拔掉了）。`);
  }
  register_global_read_handler(handler) {
    this.readHandler = handler;
  }
}

let runtime;
let bridge;
before(async () => {
  const { default: createModule } = await import(pathToFileURL(join(dir, 'veltrix-device-test.mjs')).href);
  const { loadDeviceRuntime } = await import(pathToFileURL(join(dir, 'device-runtime.mjs')).href);
  bridge = new RecordingBridge();
  runtime = await loadDeviceRuntime(createModule, bridge, {
    wasmBinary: readFileSync(join(dir, 'veltrix-device-test.wasm')),
  });
});

describe('device module', () => {
  it('answers the readiness probe synchronously', () => {
    assert.equal(typeof runtime.RuntimeExports.Ping(), 'string');
    assert.ok(runtime.RuntimeExports.Ping().length > 0);
  });

  it('registers the read handler with the bridge', () => {
    assert.equal(typeof bridge.readHandler, 'function');
  });

  it('runs timers on the JS event loop and serves sync calls while a call waits', async () => {
    const t = runtime.groups.TestExports;
    const before = t.Counter();
    const started = performance.now();
    const pending = t.DelayAsync(40);
    assert.equal(t.Counter(), before, 'the async call must still be waiting');
    assert.equal(await pending, 40);
    assert.ok(performance.now() - started >= 35);
    assert.equal(t.Counter(), before + 1);
  });

  it('keeps concurrent calls apart', async () => {
    const t = runtime.groups.TestExports;
    const results = await Promise.all([t.DelayAsync(30), t.DelayAsync(5), t.DelayAsync(15)]);
    assert.deepEqual(results, [30, 5, 15]);
  });

  it('forwards bridge calls and passes their answers and errors through', async () => {
    const t = runtime.groups.TestExports;
    const list = await t.BridgeAsync('get_hid_devices');
    assert.equal(JSON.parse(list)[0].stableId, 'VID_5D3E&PID_F004&SN_1');
    await t.BridgeAsync('write_hid_report', 3, 'AAE=');
    assert.deepEqual(bridge.calls.at(-1), ['write_hid_report', 3, 'AAE=']);
    await assert.rejects(t.BridgeAsync('open_hid_session', 'X'), {
      message: '找不到 stableId=X 的设备（用户可能撤销授权或拔掉了）。',
    });
    await assert.rejects(t.BridgeAsync('no_such_function'), /veltrix_bridge has no function no_such_function/);
  });

  it('rejects with the device layer message text', async () => {
    const t = runtime.groups.TestExports;
    await assert.rejects(t.FailAsync('设备未响应'), { message: '设备未响应' });
    await assert.rejects(t.RangeAsync(256), /macroIndex/);
    assert.equal(await t.RangeAsync(255), 255);
  });
});

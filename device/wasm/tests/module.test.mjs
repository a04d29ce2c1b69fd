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

// "veltrix_bridge" over the simulated keypads compiled into the test module.
class SimBridge {
  readHandler = null;
  get sim() {
    return runtime.groups.TestSim;
  }
  get_hid_devices() {
    return this.sim.get_hid_devices();
  }
  open_hid_session(stableId) {
    return this.sim.open_hid_session(stableId);
  }
  close_hid_session(handle) {
    return this.sim.close_hid_session(handle);
  }
  write_hid_report(handle, base64) {
    return this.sim.write_hid_report(handle, base64);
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

describe('device API over simulated keypads', () => {
  let hid;
  let v3;
  before(() => {
    // Re-point the loaded module at the simulator-backed bridge.
    const sim = new SimBridge();
    for (const name of ['get_hid_devices', 'open_hid_session', 'close_hid_session', 'write_hid_report']) {
      bridge[name] = sim[name].bind(sim);
    }
    hid = runtime.HidExports;
    v3 = runtime.groups.TestSim.Attach('v3');
  });

  it('lists, opens, pings and closes', async () => {
    const list = JSON.parse(await hid.ListDevicesAsync());
    assert.ok(list.some((d) => d.stableId === v3));
    const h = await hid.OpenSessionAsync(v3);
    assert.ok(h > 0);
    const ping = JSON.parse(await hid.PingKivoV3Async(h));
    assert.equal(typeof ping.firmwareVersion, 'string');
    await hid.CloseSessionAsync(h);
    await assert.rejects(hid.PingKivoV3Async(h), { message: `session ${h} 未打开。` });
  });

  it('round-trips a configuration', async () => {
    const h = await hid.OpenSessionAsync(v3);
    const config = JSON.parse(await hid.GetKivoV3ConfigAsync(h));
    config.layers[0].ledBrightness = 42;
    config.sleepTimeout = 600;
    await hid.SetKivoV3ConfigAsync(h, JSON.stringify(config));
    await hid.SaveKivoV3ConfigAsync(h);
    const again = JSON.parse(await hid.GetKivoV3ConfigAsync(h));
    assert.equal(again.layers[0].ledBrightness, 42);
    assert.equal(again.sleepTimeout, 600);
    await hid.CloseSessionAsync(h);
  });

  it('writes and reads macros and refuses slot 256 before traffic', async () => {
    const h = await hid.OpenSessionAsync(v3);
    const instructions = [
      { op: 1, arg1: 4, arg2: 0 },
      { op: 2, arg1: 4, arg2: 0 },
    ];
    await hid.SetKivoV3MacroAsync(h, 3, JSON.stringify(instructions));
    const macro = JSON.parse(await hid.GetKivoV3MacroAsync(h, 3));
    assert.deepEqual(macro.instructions, instructions);
    await assert.rejects(hid.DeleteKivoV3MacroAsync(h, 256), /macroIndex/);
    await hid.CloseSessionAsync(h);
  });

  it('polls image upload progress while the upload runs', async () => {
    const h = await hid.OpenSessionAsync(v3);
    const jpeg = Buffer.alloc(5000, 0x5a);
    const seen = new Set();
    const upload = hid.UploadKivoV3ImageAsync(h, jpeg.toString('base64'));
    const poll = setInterval(() => {
      const p = hid.GetKivoV3ImageUploadProgress();
      if (p) seen.add(JSON.parse(p).stage);
    }, 5);
    await upload;
    clearInterval(poll);
    assert.equal(JSON.parse(hid.GetKivoV3ImageUploadProgress()).stage, 'Done');
    assert.ok(seen.has('Uploading') || seen.has('Preparing'), `stages seen: ${[...seen]}`);
    assert.equal(runtime.groups.TestSim.StoredImageSize(0), 5000);
    const back = Buffer.from(await hid.DownloadKivoV3ImageAsync(h, 0), 'base64');
    assert.ok(back.equals(jpeg));
    await hid.CloseSessionAsync(h);
  });

  it('reads raw reports with and without a limit', async () => {
    const h = await hid.OpenSessionAsync(v3);
    const started = performance.now();
    assert.equal(await hid.ReadReportAsync(h, 100), '');
    assert.ok(performance.now() - started >= 90);
    const ping = Buffer.alloc(65);
    ping[1] = 0x03; // Ping
    await hid.WriteReportAsync(h, ping.toString('base64'));
    const report = Buffer.from(await hid.ReadReportAsync(h, 0), 'base64');
    assert.equal(report[0], 0);
    await hid.CloseSessionAsync(h);
  });
});

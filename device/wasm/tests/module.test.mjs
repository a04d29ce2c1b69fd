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

// "veltrix_bridge" over the simulated keypad units compiled into the test
// module. `onWrite` sees every report the device layer writes, which lets a
// test read progress at each step of a running operation.
class SimBridge {
  readHandler = null;
  onWrite = null;
  get sim() {
    return runtime.groups.TestSim;
  }
  get_hid_devices() {
    return this.sim.get_hid_devices();
  }
  request_hid_device(filtersJson) {
    return this.sim.request_hid_device(filtersJson);
  }
  open_hid_session(stableId) {
    return this.sim.open_hid_session(stableId);
  }
  close_hid_session(handle) {
    return this.sim.close_hid_session(handle);
  }
  write_hid_report(handle, base64) {
    this.onWrite?.();
    return this.sim.write_hid_report(handle, base64);
  }
  register_global_read_handler(handler) {
    this.readHandler = handler;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, probe, limitMs = 5000) {
  const end = performance.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// The distinct stages of polled progress records, in order.
function stagesOf(seen) {
  const out = [];
  for (const p of seen) if (p && out.at(-1) !== p.stage) out.push(p.stage);
  return out;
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
  let sim;
  let simBridge;
  let v3;
  let v3Index;
  before(() => {
    // Re-point the loaded module at the simulator-backed bridge.
    simBridge = new SimBridge();
    const names = ['get_hid_devices', 'request_hid_device', 'open_hid_session', 'close_hid_session'];
    for (const name of [...names, 'write_hid_report']) {
      bridge[name] = simBridge[name].bind(simBridge);
    }
    hid = runtime.HidExports;
    sim = runtime.groups.TestSim;
    ({ stableId: v3, index: v3Index } = sim.Attach('v3'));
  });

  // Reads `getter` right away, at every report the device layer writes and
  // on a 1 ms timer, as long as `operation` runs; returns what it saw.
  async function pollWhile(getter, operation) {
    const seen = [];
    const look = () => {
      const p = hid[getter]();
      seen.push(p === null ? null : JSON.parse(p));
    };
    const pending = operation();
    look();
    simBridge.onWrite = look;
    const timer = setInterval(look, 1);
    try {
      await pending;
    } finally {
      clearInterval(timer);
      simBridge.onWrite = null;
    }
    return seen;
  }

  async function listed(serial, productId) {
    const list = JSON.parse(await hid.ListDevicesAsync());
    return list.find((d) => d.serialNumber === serial && d.productId === productId);
  }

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
    assert.equal(sim.StoredImageSize(v3Index), 5000);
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

  it('flashes a V3 through its bootloader and the new application comes back', async () => {
    const { index, stableId } = sim.Attach('v3', JSON.stringify({ serial: 'FLASHV3A' }));
    const app = await hid.OpenSessionAsync(stableId);
    assert.equal(JSON.parse(await hid.PingKivoV3Async(app)).firmwareVersion, '1.0.7');

    const reboot = JSON.parse(await hid.RebootKivoV3ToBootloaderAsync(app, '1.0.7', 0));
    assert.equal(reboot.enterCommand, 'RebootToIapOnce');
    assert.equal(reboot.bootloaderVersion, '1.2.0');
    assert.equal(sim.UnitState(index).role, 'bootloader');
    await assert.rejects(hid.PingKivoV3Async(app), { message: `session ${app} 未打开。` });

    const bl = reboot.bootloaderSessionHandle;
    const file = sim.FirmwareImage(0xf00c, 'Kivo V3', '1.1.0');
    const seen = await pollWhile('GetKivoV3FirmwareUploadProgress', () =>
      hid.UploadKivoV3FirmwareAsync(bl, file, true),
    );
    assert.deepEqual(stagesOf(seen), ['Validating', 'Downloading', 'Verifying', 'Finishing'], JSON.stringify(seen));
    // 6000 bytes are three parts; the download counts them.
    assert.equal(seen.find((p) => p?.stage === 'Downloading').total, 3);
    // Success keeps the last record.
    assert.equal(JSON.parse(hid.GetKivoV3FirmwareUploadProgress()).message, '固件升级完成');

    await hid.CloseSessionAsync(bl);
    const back = await waitFor('the application to be listed again', () => listed('FLASHV3A', 0xf00c));
    const again = await hid.OpenSessionAsync(back.stableId);
    assert.equal(JSON.parse(await hid.PingKivoV3Async(again)).firmwareVersion, '1.1.0');
    await hid.CloseSessionAsync(again);
    const state = sim.UnitState(index);
    assert.equal(state.flashedVersion, '1.1.0');
    assert.equal(state.applicationBoots, 2);
  });

  it('takes the legacy bootloaders through their own protocols', async () => {
    const cases = [
      {
        name: 'old V2 HID IAP',
        model: 'v2',
        bootloader: 'hid-iap',
        bootloaderProductId: 0xfe08,
        appProductId: 0xf004,
        image: [0xf004, 'Kivo V2', '2.1.0'],
        reboot: (h) => hid.RebootKivoV2ToBootloaderAsync(h, 0xfe08),
        ping: (h) => hid.PingKivoV2Async(h),
        upload: 'UploadKivoV2IapFirmwareAsync',
        factory: '1.2.3',
      },
      {
        name: 'shared 0xFA00 Halvik',
        model: 'v3',
        bootloader: 'halvik-legacy',
        bootloaderProductId: 0xfa00,
        appProductId: 0xf00c,
        image: [0xf00c, 'Kivo V3', '1.0.9'],
        reboot: (h) => hid.RebootKivoV3ToBootloaderAsync(h, '1.0.7', 0xfa00),
        ping: (h) => hid.PingKivoV3Async(h),
        upload: 'UploadLegacyIapFirmwareAsync',
        factory: '1.0.7',
      },
    ];
    for (const [i, c] of cases.entries()) {
      const serial = `LEGACY0${i}`;
      const { index, stableId } = sim.Attach(c.model, JSON.stringify({ serial, bootloader: c.bootloader }));
      const app = await hid.OpenSessionAsync(stableId);
      assert.equal(JSON.parse(await c.ping(app)).firmwareVersion, c.factory, c.name);
      const reboot = JSON.parse(await c.reboot(app));
      assert.equal(sim.UnitState(index).productId, c.bootloaderProductId, c.name);
      // Neither legacy bootloader reports a version.
      assert.equal(reboot.bootloaderVersion, null, c.name);

      const file = sim.FirmwareImage(...c.image);
      const seen = await pollWhile('GetKivoV3FirmwareUploadProgress', () =>
        hid[c.upload](reboot.bootloaderSessionHandle, file, true),
      );
      assert.deepEqual(stagesOf(seen), ['Validating', 'Downloading', 'Verifying', 'Finishing'], c.name);
      assert.equal(JSON.parse(hid.GetKivoV3FirmwareUploadProgress()).message, '固件升级完成', c.name);
      await hid.CloseSessionAsync(reboot.bootloaderSessionHandle);

      const back = await waitFor(`${c.name}: the application`, () => listed(serial, c.appProductId));
      const again = await hid.OpenSessionAsync(back.stableId);
      assert.equal(JSON.parse(await c.ping(again)).firmwareVersion, c.image[2], c.name);
      await hid.CloseSessionAsync(again);
    }
  });

  it('refuses an image built for another address and stays in the bootloader', async () => {
    // An empty flash: the unit comes up in its bootloader.
    const { index, stableId } = sim.Attach('v3', JSON.stringify({ serial: 'ADDRV3A', firmware: null }));
    assert.equal(sim.UnitState(index).role, 'bootloader');
    const bl = await hid.OpenSessionAsync(stableId);
    const misplaced = sim.FirmwareImage(0xf00c, 'Kivo V3', '1.1.0', JSON.stringify({ addressOffset: 0x1000 }));
    let failure;
    const seen = await pollWhile('GetKivoV3FirmwareUploadProgress', () =>
      hid.UploadKivoV3FirmwareAsync(bl, misplaced, true).catch((e) => {
        failure = e;
      }),
    );
    assert.equal(
      failure?.message,
      '固件起始地址不匹配：设备期望 0x08008000，文件为 0x08009000。请确认固件文件与目标设备型号匹配。',
    );
    // The slot held the upload while it ran and is empty after the failure.
    assert.equal(seen[0]?.stage, 'Validating');
    assert.equal(hid.GetKivoV3FirmwareUploadProgress(), null);
    const state = sim.UnitState(index);
    assert.equal(state.role, 'bootloader');
    assert.equal(state.appValid, false);

    // The same bootloader session still takes the right image.
    await hid.UploadKivoV3FirmwareAsync(bl, sim.FirmwareImage(0xf00c, 'Kivo V3', '1.1.0'), true);
    await hid.CloseSessionAsync(bl);
    const back = await waitFor('the application', () => listed('ADDRV3A', 0xf00c));
    const app = await hid.OpenSessionAsync(back.stableId);
    assert.equal(JSON.parse(await hid.PingKivoV3Async(app)).firmwareVersion, '1.1.0');
    await hid.CloseSessionAsync(app);
  });

  it('updates the V3 bootloader from the application and keeps the Done record', async () => {
    const { index, stableId } = sim.Attach('v3', JSON.stringify({ serial: 'BLUPDV3A' }));
    const h = await hid.OpenSessionAsync(stableId);
    assert.equal(JSON.parse(await hid.PingKivoV3Async(h)).bootloaderVersion, '1.2.0');

    const image = sim.FirmwareImage(0xf00b, 'Kivo V3 BL', '1.3.0', JSON.stringify({ format: 'bin' }));
    const size = Buffer.from(image, 'base64').length;
    const seen = await pollWhile('GetKivoV3BlOtaProgress', () => hid.UploadKivoV3BlAsync(h, image));
    const kept = JSON.parse(hid.GetKivoV3BlOtaProgress());
    assert.deepEqual(stagesOf([...seen, kept]), ['Preparing', 'Uploading', 'Committing', 'Done'], JSON.stringify(seen));
    assert.deepEqual(kept, { stage: 'Done', sent: size, total: size });

    // The keypad installs it and comes back; its application and its bootloader both report the new version.
    await waitFor('the keypad to come back', () => sim.UnitState(index).applicationBoots === 2);
    const again = await hid.OpenSessionAsync(sim.UnitState(index).stableId);
    assert.equal(JSON.parse(await hid.PingKivoV3Async(again)).bootloaderVersion, '1.3.0');
    const reboot = JSON.parse(await hid.RebootKivoV3ToBootloaderAsync(again, '1.0.7', 0));
    assert.equal(reboot.bootloaderVersion, '1.3.0');
    await hid.CloseSessionAsync(reboot.bootloaderSessionHandle);
    // The record stays until the next upload.
    assert.deepEqual(JSON.parse(hid.GetKivoV3BlOtaProgress()), kept);
  });
});

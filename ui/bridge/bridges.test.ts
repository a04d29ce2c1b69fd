import { describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64 } from './base64';
import { createDesktopBridge } from './desktop-bridge';
import { chooseBridge } from './select';
import type { EventCallback, HidDeviceRecord, HostIpc } from './types';
import { createWebHidBridge, webHidRecord } from './webhid-bridge';
import type { HidCollectionLike, HidDeviceLike, HidInputReportEventLike, HidLike } from './webhid-types';

/** A host that keeps sessions and listeners the way the native side does. */
class FakeHost implements HostIpc {
  listeners = new Map<string, Set<EventCallback>>();
  sessions = new Map<number, { listening: boolean }>();
  written: [number, string][] = [];
  log: string[] = [];
  nextHandle = 1;
  devices: HidDeviceRecord[] = [];

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.log.push(cmd);
    const h = args.sessionHandle as number;
    const ok = (v: unknown) => Promise.resolve(v as T);
    switch (cmd) {
      case 'hid_list_devices':
        return ok(this.devices);
      case 'hid_request_device':
        return ok(this.devices[0] ?? null);
      case 'hid_has_keyboard_collection':
        return ok(args.productId === 0xf00c);
      case 'hid_open_session': {
        const handle = this.nextHandle++;
        this.sessions.set(handle, { listening: false });
        return ok(handle);
      }
      case 'hid_start_input_listener': {
        const s = this.sessions.get(h);
        if (!s) return Promise.reject(new Error(`session ${h} 未打开`));
        s.listening = true;
        return ok(null);
      }
      case 'hid_write_report':
        if (!this.sessions.has(h)) return Promise.reject(new Error(`session ${h} 未打开`));
        this.written.push([h, args.base64Bytes as string]);
        return ok(null);
      case 'hid_close_session':
        this.sessions.delete(h);
        return ok(null);
      default:
        return Promise.reject(new Error(`unknown command ${cmd}`));
    }
  }

  listen(event: string, cb: EventCallback) {
    this.log.push(`listen ${event}`);
    const set = this.listeners.get(event) ?? new Set();
    set.add(cb);
    this.listeners.set(event, set);
  }

  unlisten(event: string, cb: EventCallback) {
    this.log.push(`unlisten ${event}`);
    this.listeners.get(event)?.delete(cb);
  }

  emit(event: string, payload: unknown) {
    for (const cb of this.listeners.get(event) ?? []) cb(payload);
  }

  /** An input report arrives on a listened session. */
  report(handle: number, bytes: number[]) {
    if (!this.sessions.get(handle)?.listening) return;
    const b64 = bytesToBase64(new Uint8Array(bytes));
    this.emit(bytes[0] === 0x8d ? `hid-host-event:${handle}` : `hid-input:${handle}`, b64);
  }
}

describe('desktop bridge', () => {
  it('opens, listens, forwards reports per handle and unsubscribes before closing', async () => {
    const host = new FakeHost();
    const bridge = createDesktopBridge(host);
    const reads: [number, number[]][] = [];
    const events: [number, string][] = [];
    bridge.register_global_read_handler((h, b64) => reads.push([h, [...base64ToBytes(b64)]]));
    bridge.register_global_host_event_handler((h, p) => events.push([h, p]));

    const a = await bridge.open_hid_session('VID_5D3E&PID_F00C&SN_A');
    const b = await bridge.open_hid_session('VID_5D3E&PID_F00C&SN_B');
    host.report(a, [0, 1, 2]);
    host.report(b, [0, 9]);
    host.report(a, [0x8d, 0, 0, 7]);
    expect(reads).toEqual([
      [a, [0, 1, 2]],
      [b, [0, 9]],
    ]);
    expect(events).toEqual([[a, bytesToBase64(new Uint8Array([0x8d, 0, 0, 7]))]]);

    await bridge.write_hid_report(a, new Uint8Array([0, 0x10, 0, 1]));
    await bridge.write_hid_report(b, 'AAE=');
    expect(host.written).toEqual([
      [a, 'ABAAAQ=='],
      [b, 'AAE='],
    ]);

    host.log = [];
    await bridge.close_hid_session(a);
    expect(host.log).toEqual([`unlisten hid-input:${a}`, `unlisten hid-host-event:${a}`, 'hid_close_session']);
    host.report(a, [0, 5]);
    expect(reads).toHaveLength(2);
    await expect(bridge.write_hid_report(a, new Uint8Array([0]))).rejects.toThrow(`session ${a} 未打开`);
  });

  it('a session whose listener cannot start is closed again, leaving no subscription', async () => {
    const host = new FakeHost();
    host.invoke = ((orig) =>
      function (this: FakeHost, cmd: string, args?: Record<string, unknown>) {
        if (cmd === 'hid_start_input_listener')
          return Promise.reject(new Error('poisoned lock: another task failed inside'));
        return orig.call(this, cmd, args);
      })(host.invoke) as typeof host.invoke;
    const bridge = createDesktopBridge(host);
    await expect(bridge.open_hid_session('VID_5D3E&PID_F00C&SN_A')).rejects.toThrow('poisoned lock');
    expect(host.sessions.size).toBe(0);
    expect([...host.listeners.values()].every((set) => set.size === 0)).toBe(true);
  });

  it('re-serialises listings and keeps a null choice null', async () => {
    const host = new FakeHost();
    const bridge = createDesktopBridge(host);
    expect(await bridge.get_hid_devices()).toBe('[]');
    expect(await bridge.request_hid_device('[]')).toBeNull();
    host.devices = [webHidRecord(fakeDevice(0xf00c, 'Kivo V3', [vendorCollection()]))];
    expect(JSON.parse(await bridge.get_hid_devices())).toEqual(host.devices);
    expect(JSON.parse((await bridge.request_hid_device('[]')) ?? 'null')).toEqual(host.devices[0]);
    expect(await bridge.has_keyboard_collection(0x5d3e, 0xf00c)).toBe(true);
    expect(await bridge.has_keyboard_collection(0x5d3e, 0xf004)).toBe(false);
  });

  it('device-change listener: added defaults to true, a second start replaces the first', () => {
    const host = new FakeHost();
    const bridge = createDesktopBridge(host);
    const first: boolean[] = [];
    const second: [string, boolean][] = [];
    bridge.start_hid_device_change_listener((_j, added) => first.push(added));
    bridge.start_hid_device_change_listener((j, added) => second.push([j, added]));
    host.emit('hid-device-change', {});
    host.emit('hid-device-change', { added: false });
    expect(first).toEqual([]);
    expect(second).toEqual([
      ['', true],
      ['', false],
    ]);
    bridge.stop_hid_device_change_listener();
    host.emit('hid-device-change', null);
    expect(second).toHaveLength(2);
  });
});

function vendorCollection(input = 64, output = 64): HidCollectionLike {
  return {
    usagePage: 0xff00,
    usage: 1,
    inputReports: [{ reportId: 0, items: [{ reportSize: 8, reportCount: input }] }],
    outputReports: [{ reportId: 0, items: [{ reportSize: 8, reportCount: output }] }],
  };
}

const keyboardCollection: HidCollectionLike = {
  usagePage: 1,
  usage: 6,
  inputReports: [
    {
      reportId: 1,
      items: [
        { reportSize: 1, reportCount: 8 },
        { reportSize: 8, reportCount: 6 },
      ],
    },
  ],
};

class FakeHidDevice implements HidDeviceLike {
  opened = false;
  sent: [number, number[]][] = [];
  failSend: string | null = null;
  private listeners = new Set<(e: HidInputReportEventLike) => void>();
  constructor(
    public vendorId: number,
    public productId: number,
    public productName: string,
    public collections: HidCollectionLike[],
  ) {}
  open() {
    this.opened = true;
    return Promise.resolve();
  }
  close() {
    this.opened = false;
    return Promise.resolve();
  }
  sendReport(reportId: number, data: Uint8Array) {
    if (this.failSend) return Promise.reject(new Error(this.failSend));
    this.sent.push([reportId, [...data]]);
    return Promise.resolve();
  }
  addEventListener(_t: 'inputreport', cb: (e: HidInputReportEventLike) => void) {
    this.listeners.add(cb);
  }
  removeEventListener(_t: 'inputreport', cb: (e: HidInputReportEventLike) => void) {
    this.listeners.delete(cb);
  }
  input(reportId: number, bytes: number[]) {
    const data = new DataView(new Uint8Array(bytes).buffer);
    for (const cb of this.listeners) cb({ reportId, data });
  }
}

function fakeDevice(pid: number, name: string, collections: HidCollectionLike[], vid = 0x5d3e) {
  return new FakeHidDevice(vid, pid, name, collections);
}

class FakeHid implements HidLike {
  constructor(
    public granted: FakeHidDevice[],
    public failListing = false,
  ) {}
  getDevices() {
    return this.failListing ? Promise.reject(new Error('SecurityError')) : Promise.resolve(this.granted);
  }
  requested: unknown[] = [];
  requestDevice(options: { filters: unknown[] }) {
    this.requested.push(options.filters);
    return Promise.resolve(this.granted.slice(0, 1));
  }
  addEventListener() {}
  removeEventListener() {}
}

describe('WebHID bridge', () => {
  it.each([
    [
      'vendor device',
      fakeDevice(0xf00c, 'Kivo V3', [vendorCollection()]),
      'VID_5D3E&PID_F00C&NAME_Kivo V3',
      'Kivo V3',
      65,
      65,
    ],
    [
      'bootloader',
      fakeDevice(0xf00b, 'HID IAP', [vendorCollection(32, 16)]),
      'VID_5D3E&PID_F00B&NAME_HID IAP',
      'Kivo V3 Bootloader',
      33,
      17,
    ],
    [
      'nameless, no reports',
      fakeDevice(0xf004, '', [{ usagePage: 0xff00, usage: 1 }]),
      'VID_5D3E&PID_F004&NAME_unknown',
      '',
      65,
      65,
    ],
    ['odd bit sizes', fakeDevice(0x1234, 'X', [keyboardCollection], 0x046d), 'VID_046D&PID_1234&NAME_X', 'X', 8, 65],
  ])('record of a %s', (_n, dev, stableId, productName, inLen, outLen) => {
    expect(webHidRecord(dev)).toEqual({
      vendorId: dev.vendorId,
      productId: dev.productId,
      productName,
      serialNumber: '',
      stableId,
      maxInputReportLength: inLen,
      maxOutputReportLength: outLen,
    });
  });

  it('merges interfaces of one device, preferring the vendor one, and opens that', async () => {
    const kb = fakeDevice(0xf00c, 'Kivo V3', [keyboardCollection]);
    const vendor = fakeDevice(0xf00c, 'Kivo V3', [vendorCollection()]);
    const hid = new FakeHid([kb, vendor]);
    const bridge = createWebHidBridge(hid);
    const list = JSON.parse(await bridge.get_hid_devices()) as HidDeviceRecord[];
    expect(list).toHaveLength(1);
    expect(list[0]?.maxOutputReportLength).toBe(65);

    const reads: [number, number[]][] = [];
    bridge.register_global_read_handler((h, b64) => reads.push([h, [...base64ToBytes(b64)]]));
    const h1 = await bridge.open_hid_session('VID_5D3E&PID_F00C&NAME_Kivo V3');
    const h2 = await bridge.open_hid_session('VID_5D3E&PID_F00C&NAME_Kivo V3');
    expect([h1, h2]).toEqual([1, 2]);
    expect([kb.opened, vendor.opened]).toEqual([false, true]);
    vendor.input(0, [0x01, 0x00, 0x02]);
    expect(reads).toEqual([
      [1, [0, 1, 0, 2]],
      [2, [0, 1, 0, 2]],
    ]);
    await bridge.write_hid_report(h1, new Uint8Array([0, 0xaa, 0xbb]));
    expect(vendor.sent).toEqual([[0, [0xaa, 0xbb]]]);
    await bridge.close_hid_session(h1);
    expect(vendor.opened).toBe(true);
    await bridge.close_hid_session(h2);
    expect(vendor.opened).toBe(false);
  });

  it('exact error texts', async () => {
    const dev = fakeDevice(0xf00c, 'Kivo V3', [vendorCollection(), { usagePage: 1, usage: 6 }]);
    const bridge = createWebHidBridge(new FakeHid([dev, fakeDevice(0xf004, '', [])]));
    await expect(bridge.open_hid_session('VID_5D3E&PID_0000&NAME_x')).rejects.toThrow(
      '找不到 stableId=VID_5D3E&PID_0000&NAME_x 的设备（用户可能撤销授权或拔掉了）。',
    );
    await expect(bridge.write_hid_report(9, new Uint8Array([0]))).rejects.toThrow('session 9 未打开。');
    const h = await bridge.open_hid_session('VID_5D3E&PID_F00C&NAME_Kivo V3');
    await expect(bridge.write_hid_report(h, new Uint8Array([]))).rejects.toThrow(
      'HID report 至少要 1 字节（reportId）。',
    );
    dev.failSend = 'NotAllowedError: Failed to write the report.';
    await expect(bridge.write_hid_report(h, new Uint8Array([0, 1]))).rejects.toThrow(
      'NotAllowedError: Failed to write the report. [尝试 reportId=0] 已授权设备(2): ' +
        'dev#0 Kivo V3 opened=true vendor接口=有: 0xFF00/0x1{in:0 out:0 feat:-} 0x1/0x6{in:- out:- feat:-} || ' +
        'dev#1 ? opened=false vendor接口=无: 无collection',
    );
  });

  it('reports a failed listing inside the write diagnostic', async () => {
    const dev = fakeDevice(0xf00c, 'Kivo V3', [vendorCollection()]);
    const hid = new FakeHid([dev]);
    const bridge = createWebHidBridge(hid);
    const h = await bridge.open_hid_session('VID_5D3E&PID_F00C&NAME_Kivo V3');
    dev.failSend = 'boom';
    hid.failListing = true;
    await expect(bridge.write_hid_report(h, new Uint8Array([0]))).rejects.toThrow(
      'boom [尝试 reportId=0] 枚举设备失败: SecurityError',
    );
  });

  it.each([
    ['no granted device', [], true],
    [
      'keyboard collection present',
      [fakeDevice(0xf00c, 'K', [vendorCollection()]), fakeDevice(0xf00c, 'K', [keyboardCollection])],
      true,
    ],
    ['only the vendor collection', [fakeDevice(0xf00c, 'K', [vendorCollection()])], false],
  ])('keyboard collection: %s', async (_n, devices, want) => {
    const bridge = createWebHidBridge(new FakeHid(devices));
    expect(await bridge.has_keyboard_collection(0x5d3e, 0xf00c)).toBe(want);
  });

  it.each([
    ['null product id left out', '[{"vendorId":23870,"productId":null}]', [{ vendorId: 0x5d3e }]],
    ['null vendor id left out', '[{"vendorId":null,"productId":61452}]', [{ productId: 0xf00c }]],
    ['both kept', '[{"vendorId":23870,"productId":61452}]', [{ vendorId: 0x5d3e, productId: 0xf00c }]],
    ['usage fields kept, junk dropped', '[{"usagePage":65280,"usage":"x","extra":1}]', [{ usagePage: 0xff00 }]],
    ['out-of-range and fractional ids dropped', '[{"vendorId":70000,"productId":1.5}]', [{}]],
    ['non-objects skipped', '[null, 3, {"vendorId":23870}]', [{ vendorId: 0x5d3e }]],
    ['no filters', '', []],
    ['not a list', '{"vendorId":23870}', []],
  ])('device picker filters: %s', async (_n, json, want) => {
    const hid = new FakeHid([fakeDevice(0xf00c, 'K', [vendorCollection()])]);
    await createWebHidBridge(hid).request_hid_device(json);
    expect(hid.requested).toEqual([want]);
    for (const f of hid.requested[0] as object[]) expect(Object.values(f)).not.toContain(null);
  });

  it('keyboard check answers true when listing fails', async () => {
    const bridge = createWebHidBridge(new FakeHid([], true));
    expect(await bridge.has_keyboard_collection(0x5d3e, 0xf00c)).toBe(true);
  });
});

describe('bridge choice', () => {
  const hid = new FakeHid([]);
  it.each([
    ['host', { hostIpc: new FakeHost(), hid }, 'desktop'],
    ['browser with WebHID', { hostIpc: null, hid }, 'webhid'],
    ['browser without WebHID', { hostIpc: null, hid: null }, 'none'],
  ] as const)('%s → %s', (_n, env, kind) => {
    const choice = chooseBridge(env);
    expect(choice.kind).toBe(kind);
    expect(choice.bridge === null).toBe(kind === 'none');
  });
});

describe('base64', () => {
  it('round-trips more than one slice', () => {
    const big = new Uint8Array(70000).map((_, i) => i * 7);
    expect(base64ToBytes(bytesToBase64(big))).toEqual(big);
  });
});

describe('the host-injected IPC API', () => {
  /** Behaves like the script the host injects: events wrapped, listeners removed by their stop function, errors as strings. */
  function injected() {
    const listeners = new Map<string, Map<number, (e: { event: string; payload: unknown }) => void>>();
    let next = 1;
    return {
      listeners,
      invoke: (cmd: string) => (cmd === 'hid_open_session' ? Promise.resolve(3) : Promise.reject(`session 3 未打开`)),
      listen(event: string, cb: (e: { event: string; payload: unknown }) => void) {
        const id = next++;
        const m = listeners.get(event) ?? new Map<number, (e: { event: string; payload: unknown }) => void>();
        m.set(id, cb);
        listeners.set(event, m);
        return Promise.resolve(() => void m.delete(id));
      },
      unlisten: () => undefined,
      emit: () => Promise.resolve(null),
      channel: () => ({ id: 1, close: () => undefined }),
      fire(event: string, payload: unknown) {
        for (const cb of listeners.get(event)?.values() ?? []) cb({ event, payload });
      },
    };
  }

  it('unwraps payloads, turns string rejections into Errors and unlistens by callback', async () => {
    const { adaptHostIpc } = await import('./select');
    const { wrapHostIpc } = await import('../src/host/ipc');
    const raw = injected();
    const ipc = adaptHostIpc(wrapHostIpc(raw));
    const seen: unknown[] = [];
    const cb = (p: unknown) => seen.push(p);
    await ipc.listen('hid-input:3', cb);
    raw.fire('hid-input:3', 'AAE=');
    await ipc.unlisten('hid-input:3', cb);
    raw.fire('hid-input:3', 'AAI=');
    expect(seen).toEqual(['AAE=']);
    const err = await ipc.invoke('hid_write_report').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe('session 3 未打开');
  });
});

// A small simulation of attached keypads behind the device API, for store and view tests. It keeps
// device state (profiles, enable flag, sessions, plugged or not) and answers the way the device
// layer does, including its error texts.
import type { DeviceRuntime, HidExportsApi } from '../bridge/device-runtime';
import type { DeviceChangeCallback, HidDeviceRecord, VeltrixBridge } from '../bridge/types';

export interface SimDevice {
  record: HidDeviceRecord;
  plugged: boolean;
  firmwareVersion: string;
  bootloaderVersion: string;
  deviceEnabled: boolean;
  currentProfile: number;
  layerCount: number;
  deviceName: string;
  /** Keys that have never been calibrated make the device refuse to enable (error code 1). */
  uncalibratedKeys: number;
  keyboardBound: boolean;
  /** The device accepts requests but never answers; the device layer gives up after hangMs. */
  hung: boolean;
  hangMs: number;
  /** The enable and rebind commands fail with this text instead of re-enumerating. */
  switchError: string | null;
  /** Keys per layer in the configuration this device reports. */
  keyCount: number;
  /** The working configuration once one was read or written (built from the fields above at first use). */
  working: Record<string, unknown> | null;
  /** The configuration in flash; null while it equals the first one built. */
  stored: Record<string, unknown> | null;
  macros: Record<number, unknown[]>;
  /** The next call of an operation (by its API name) fails with this text. */
  failNext: Map<string, string>;
  /** How many configurations were written (SetConfig calls that reached the device). */
  configWrites: number;
  /** Key travel the debug snapshot reports, 0..200 per key (missing keys at rest). */
  travel: number[];
  /** Keys the last calibrate command named (all keys for the empty list). */
  calibrating: number[];
  /** Reports sent through the inject interface, in order. */
  injects: { kind: number; bytes: number[] }[];
}

export function record(productId: number, serial: string, extra: Partial<HidDeviceRecord> = {}): HidDeviceRecord {
  const hex = (n: number) => n.toString(16).toUpperCase().padStart(4, '0');
  return {
    vendorId: 0x5d3e,
    productId,
    productName: '',
    serialNumber: serial,
    stableId: `VID_5D3E&PID_${hex(productId)}&SN_${serial}`,
    maxInputReportLength: 65,
    maxOutputReportLength: 65,
    ...extra,
  };
}

/** A layer as the device reports it after a reset: keys A, B, C…, one slot each on the V2 family. */
export function simLayer(index: number, keys: number, family: 'v3' | 'v2', mapKeys = keys): Record<string, unknown> {
  const slots = family === 'v3' ? 4 : 1;
  const keymap = (base: number) =>
    Array.from({ length: mapKeys }, (_, k) =>
      Array.from({ length: slots }, (_, s) => (s === 0 ? { type: 1, value: base + k } : { type: 0, value: 0 })),
    );
  return {
    index,
    keyRtConfigs: Array.from({ length: keys }, () => ({
      pressPercentage: 50,
      releasePercentage: 45,
      deadZone: 5,
      releaseDeadZone: 5,
      rtEnabled: false,
      baseCurve: 0,
      rtCurve: 0,
      axisCurve: 0,
      baseCurveRef: 0,
      rtCurveRef: 0,
      axisCurveRef: 0,
    })),
    keymaps: family === 'v3' ? [keymap(4), keymap(30)] : [keymap(4)],
    curvePool: [],
    socdPairs: [],
    socdPairCount: 0,
  };
}

export class DeviceSimulator {
  devices: SimDevice[] = [];
  readonly sessions = new Map<number, string>();
  private nextHandle = 1;
  listings = 0;
  /** Delay of every device-API answer, in ms (virtual time in tests). */
  latencyMs = 0;
  /** Re-enumeration takes this long: the device is off the bus meanwhile. */
  reenumerateMs = 500;
  calls: string[] = [];
  pendingGrant: HidDeviceRecord | null = null;
  /** When set, enumeration fails with this text. */
  listingError: string | null = null;
  private changeCallback: DeviceChangeCallback | null = null;
  // The bridge numbers its sessions on its own, as the real one does: never equal to the API's handles.
  private readonly bridgeSessions = new Map<number, string>();
  private readonly apiToBridge = new Map<number, number>();
  private nextBridgeHandle = 501;
  private hostEventHandler: ((handle: number, payload: string) => void) | null = null;
  private pageBridge: VeltrixBridge | null = null;

  /** The device reports a host event (a key bound to a PC action) on its bridge session. */
  hostEvent(stableId: string, bytes: number[]): void {
    for (const [h, id] of this.bridgeSessions)
      if (id === stableId) this.hostEventHandler?.(h, btoa(String.fromCharCode(...bytes)));
  }

  add(rec: HidDeviceRecord, state: Partial<Omit<SimDevice, 'record'>> = {}): SimDevice {
    const dev: SimDevice = {
      record: rec,
      plugged: true,
      firmwareVersion: '1.2.0',
      bootloaderVersion: '2.0.0',
      deviceEnabled: true,
      currentProfile: 0,
      layerCount: 4,
      deviceName: 'Sim',
      uncalibratedKeys: 0,
      keyboardBound: true,
      hung: false,
      hangMs: 5000,
      switchError: null,
      keyCount: 7,
      working: null,
      stored: null,
      macros: {},
      failNext: new Map(),
      configWrites: 0,
      travel: [],
      calibrating: [],
      injects: [],
      ...state,
    };
    this.devices.push(dev);
    return dev;
  }

  byId(stableId: string): SimDevice | undefined {
    return this.devices.find((d) => d.record.stableId === stableId);
  }

  unplug(stableId: string): void {
    const d = this.byId(stableId);
    if (d) d.plugged = false;
    this.changeCallback?.(JSON.stringify(d?.record ?? {}), false);
  }

  plug(stableId: string): void {
    const d = this.byId(stableId);
    if (d) d.plugged = true;
    this.changeCallback?.(JSON.stringify(d?.record ?? {}), true);
  }

  private reenumerate(dev: SimDevice): void {
    dev.plugged = false;
    for (const [h, id] of [...this.sessions]) if (id === dev.record.stableId) this.sessions.delete(h);
    for (const [h, id] of [...this.bridgeSessions]) if (id === dev.record.stableId) this.bridgeSessions.delete(h);
    setTimeout(() => {
      dev.plugged = true;
      dev.keyboardBound = true;
    }, this.reenumerateMs);
  }

  private async answer<T>(name: string, fn: () => T): Promise<T> {
    this.calls.push(name);
    if (this.latencyMs > 0) await new Promise((r) => setTimeout(r, this.latencyMs));
    return fn();
  }

  private device(handle: number): SimDevice {
    const id = this.sessions.get(handle);
    if (id === undefined) throw new Error(`session ${handle} 未打开。`);
    const dev = this.byId(id);
    if (!dev || !dev.plugged) throw new Error('HID write 失败：hidapi error: No such device');
    return dev;
  }

  private async exchange<T>(name: string, handle: number, fn: (d: SimDevice) => T): Promise<T> {
    const dev = await this.answer(name, () => this.device(handle));
    if (dev.hung) {
      await new Promise((r) => setTimeout(r, dev.hangMs));
      throw new Error(`${name.replace(/Async$/, '')} 等响应超时 (attempt 2/2, ${dev.hangMs}ms)`);
    }
    const failure = dev.failNext.get(name);
    if (failure !== undefined) {
      dev.failNext.delete(name);
      throw new Error(failure);
    }
    return fn(dev);
  }

  private ping(d: SimDevice): string {
    return JSON.stringify({
      firmwareVersion: d.firmwareVersion,
      bootloaderVersion: d.bootloaderVersion,
      deviceEnabled: d.deviceEnabled,
      currentProfile: d.currentProfile,
      deviceName: d.deviceName,
    });
  }

  // The V3 family reports its profiles as `layers` with a `layerCount`; the V2 family as `profiles` alone.
  private initialConfig(d: SimDevice, family: 'v3' | 'v2'): Record<string, unknown> {
    // The V3's key map carries its encoder as keys 7..9.
    const mapKeys = family === 'v3' && d.keyCount === 7 ? 10 : d.keyCount;
    const list = Array.from({ length: d.layerCount }, (_, i) => simLayer(i, d.keyCount, family, mapKeys));
    return family === 'v3'
      ? { deviceName: d.deviceName, keyboardMode: 1, layerCount: d.layerCount, currentProfile: 0, layers: list }
      : { deviceName: d.deviceName, keyboardMode: 0, currentProfile: 0, profiles: list };
  }

  private workingConfig(d: SimDevice, family: 'v3' | 'v2'): Record<string, unknown> {
    d.working ??= this.initialConfig(d, family);
    d.stored ??= structuredClone(d.working);
    return d.working;
  }

  private config(d: SimDevice, family: 'v3' | 'v2'): string {
    return JSON.stringify({ ...this.workingConfig(d, family), currentProfile: d.currentProfile });
  }

  // Like the device layer, a keymap whose keys carry different slot counts is refused.
  private setConfig(d: SimDevice, family: 'v3' | 'v2', json: string): void {
    const cfg = JSON.parse(json) as Record<string, unknown>;
    const layers = (cfg[family === 'v3' ? 'layers' : 'profiles'] ?? []) as { keymaps?: unknown[][][] }[];
    for (const layer of layers) {
      const width = layer.keymaps?.[0]?.[0]?.length;
      for (const [si, sub] of (layer.keymaps ?? []).entries())
        for (const [ki, key] of sub.entries())
          if (key.length !== width)
            throw new Error(`键位表不规则：子层 ${si} 键 ${ki} 有 ${key.length} 个槽位，应为 ${width}。`);
    }
    this.workingConfig(d, family);
    d.working = cfg;
    d.configWrites++;
    if (typeof cfg.currentProfile === 'number') d.currentProfile = cfg.currentProfile;
  }

  private saveConfig(d: SimDevice, family: 'v3' | 'v2'): void {
    d.stored = structuredClone(this.workingConfig(d, family));
  }

  private isSaved(d: SimDevice, family: 'v3' | 'v2'): boolean {
    return JSON.stringify(this.workingConfig(d, family)) === JSON.stringify(d.stored);
  }

  private restore(d: SimDevice, family: 'v3' | 'v2'): void {
    this.workingConfig(d, family);
    d.working = structuredClone(d.stored);
  }

  private clear(d: SimDevice): void {
    d.working = null;
    d.stored = null;
    d.currentProfile = 0;
    this.reenumerate(d);
  }

  private setEnabled(d: SimDevice, on: boolean): void {
    if (d.switchError !== null) throw new Error(d.switchError);
    if (on && d.uncalibratedKeys > 0) throw new Error('设备对命令 0x2A 返回 Bad (errorCode=0x01)。');
    d.deviceEnabled = on;
    this.reenumerate(d);
  }

  private debug(d: SimDevice): string {
    const hallKeys = Array.from({ length: d.keyCount }, (_, i) => ({
      rawAdc: 2000,
      pressPercentage: d.travel[i] ?? 0,
      isPressed: (d.travel[i] ?? 0) > 100,
    }));
    return JSON.stringify({ hallKeys });
  }

  private getMacro(d: SimDevice, index: number): string {
    if (index < 0 || index > 7) throw new Error(`宏槽位索引 ${index} 越界，上限 8`);
    return JSON.stringify({ index, instructions: d.macros[index] ?? [] });
  }

  private setMacro(d: SimDevice, index: number, json: string): void {
    const list = JSON.parse(json) as unknown[];
    if (index < 0 || index > 7) throw new Error(`宏槽位索引 ${index} 越界，上限 8`);
    if (list.length > 64) throw new Error(`宏指令数 ${list.length} 超过 64 上限。`);
    d.macros[index] = list;
  }

  private rebind(d: SimDevice): void {
    if (d.switchError !== null) throw new Error(d.switchError);
    this.reenumerate(d);
  }

  hidExports(): HidExportsApi {
    const ex =
      <T>(name: string, fn: (d: SimDevice) => T) =>
      (h: number) =>
        this.exchange(name, h, fn);
    const api: HidExportsApi = {
      ListDevicesAsync: () =>
        this.answer('ListDevicesAsync', () => {
          this.listings++;
          if (this.listingError) throw new Error(this.listingError);
          return JSON.stringify(this.devices.filter((d) => d.plugged).map((d) => d.record));
        }),
      RequestDeviceAsync: () =>
        this.answer('RequestDeviceAsync', () => {
          const rec = this.pendingGrant;
          this.pendingGrant = null;
          if (!rec) return '';
          if (!this.byId(rec.stableId)) this.add(rec);
          return JSON.stringify(rec);
        }),
      OpenSessionAsync: async (stableId) => {
        const h = await this.answer('OpenSessionAsync', () => {
          const dev = this.byId(stableId);
          if (!dev || !dev.plugged) throw new Error(`找不到 stableId=${stableId} 的设备。`);
          const h = this.nextHandle++;
          this.sessions.set(h, stableId);
          return h;
        });
        // Like the device layer, through the bridge object's function as it is at call time.
        const bridgeHandle = await this.bridge().open_hid_session(stableId);
        this.apiToBridge.set(h, bridgeHandle);
        return h;
      },
      CloseSessionAsync: async (h) => {
        await this.answer('CloseSessionAsync', () => {
          this.sessions.delete(h);
        });
        const bridgeHandle = this.apiToBridge.get(h);
        this.apiToBridge.delete(h);
        if (bridgeHandle !== undefined) await this.bridge().close_hid_session(bridgeHandle);
      },
      PingKivoV3Async: ex('PingKivoV3Async', (d) => this.ping(d)),
      PingKivoV2Async: ex('PingKivoV2Async', (d) => this.ping(d)),
      PingKivoV2SeGen2Async: ex('PingKivoV2SeGen2Async', (d) => this.ping(d)),
      GetKivoV3ConfigAsync: ex('GetKivoV3ConfigAsync', (d) => this.config(d, 'v3')),
      GetKivoV2ConfigAsync: ex('GetKivoV2ConfigAsync', (d) => this.config(d, 'v2')),
      GetKivoV2SeGen2ConfigAsync: ex('GetKivoV2SeGen2ConfigAsync', (d) => this.config(d, 'v2')),
      SaveKivoV3ConfigAsync: ex('SaveKivoV3ConfigAsync', (d) => this.saveConfig(d, 'v3')),
      SaveKivoV2ConfigAsync: ex('SaveKivoV2ConfigAsync', (d) => this.saveConfig(d, 'v2')),
      SaveKivoV2SeGen2ConfigAsync: ex('SaveKivoV2SeGen2ConfigAsync', (d) => this.saveConfig(d, 'v2')),
      ClearKivoV3ConfigAsync: ex('ClearKivoV3ConfigAsync', (d) => this.clear(d)),
      ClearKivoV2ConfigAsync: ex('ClearKivoV2ConfigAsync', (d) => this.clear(d)),
      ClearKivoV2SeGen2ConfigAsync: ex('ClearKivoV2SeGen2ConfigAsync', (d) => this.clear(d)),
      SetKivoV3ConfigAsync: (h, json) => this.exchange('SetKivoV3ConfigAsync', h, (d) => this.setConfig(d, 'v3', json)),
      SetKivoV2ConfigAsync: (h, json) => this.exchange('SetKivoV2ConfigAsync', h, (d) => this.setConfig(d, 'v2', json)),
      SetKivoV2SeGen2ConfigAsync: (h, json) =>
        this.exchange('SetKivoV2SeGen2ConfigAsync', h, (d) => this.setConfig(d, 'v2', json)),
      IsKivoV2ConfigSavedAsync: ex('IsKivoV2ConfigSavedAsync', (d) => this.isSaved(d, 'v2')),
      IsKivoV2SeGen2ConfigSavedAsync: ex('IsKivoV2SeGen2ConfigSavedAsync', (d) => this.isSaved(d, 'v2')),
      RestoreKivoV2ConfigAsync: ex('RestoreKivoV2ConfigAsync', (d) => this.restore(d, 'v2')),
      RestoreKivoV2SeGen2ConfigAsync: ex('RestoreKivoV2SeGen2ConfigAsync', (d) => this.restore(d, 'v2')),
      GetKivoV3DebugAsync: ex('GetKivoV3DebugAsync', (d) => this.debug(d)),
      GetKivoV2DebugAsync: ex('GetKivoV2DebugAsync', (d) => this.debug(d)),
      GetKivoV2SeGen2DebugAsync: ex('GetKivoV2SeGen2DebugAsync', (d) => this.debug(d)),
      GetKivoV3MacroAsync: (h, i) => this.exchange('GetKivoV3MacroAsync', h, (d) => this.getMacro(d, i)),
      GetKivoV2MacroAsync: (h, i) => this.exchange('GetKivoV2MacroAsync', h, (d) => this.getMacro(d, i)),
      SetKivoV3MacroAsync: (h, i, json) => this.exchange('SetKivoV3MacroAsync', h, (d) => this.setMacro(d, i, json)),
      SetKivoV2MacroAsync: (h, i, json) => this.exchange('SetKivoV2MacroAsync', h, (d) => this.setMacro(d, i, json)),
      SetKivoV3ActiveProfileAsync: (h, p) =>
        this.exchange('SetKivoV3ActiveProfileAsync', h, (d) => {
          if (p < 0 || p >= d.layerCount) throw new Error('设备对命令 0x1C 返回 Bad (errorCode=0x02)。');
          d.currentProfile = p;
        }),
      SetKivoV2ActiveProfileAsync: (h, p) =>
        this.exchange('SetKivoV2ActiveProfileAsync', h, (d) => {
          d.currentProfile = p;
        }),
      SetKivoV3DeviceEnabledAsync: (h, on) =>
        this.exchange('SetKivoV3DeviceEnabledAsync', h, (d) => this.setEnabled(d, on)),
      SetKivoV2DeviceEnabledAsync: (h, on) =>
        this.exchange('SetKivoV2DeviceEnabledAsync', h, (d) => this.setEnabled(d, on)),
      SetKivoV2SeGen2DeviceEnabledAsync: (h, on) =>
        this.exchange('SetKivoV2SeGen2DeviceEnabledAsync', h, (d) => this.setEnabled(d, on)),
      RebindKivoV3KeyboardAsync: ex('RebindKivoV3KeyboardAsync', (d) => this.rebind(d)),
      RebindKivoV2KeyboardAsync: ex('RebindKivoV2KeyboardAsync', (d) => this.rebind(d)),
      RebindKivoV2SeGen2KeyboardAsync: ex('RebindKivoV2SeGen2KeyboardAsync', (d) => this.rebind(d)),
    };
    // Tool operations the typed API does not list; the stores call them by name.
    const calibrate = (d: SimDevice, keysJson: string) => {
      const keys =
        keysJson === '' ? Array.from({ length: d.keyCount }, (_, i) => i) : (JSON.parse(keysJson) as number[]);
      d.calibrating = keys;
    };
    return Object.assign(api, {
      GetKivoV3HallStatusAsync: ex('GetKivoV3HallStatusAsync', (d) =>
        JSON.stringify({
          configVersion: 3,
          midpointCalibrated: true,
          keys: Array.from({ length: d.keyCount }, (_, i) => ({
            isCalibrated: !d.calibrating.includes(i),
            isCalibrating: d.calibrating.includes(i),
            adcMin: 1000,
            adcMax: 3000 + i,
            hallMiddle: 4096,
          })),
        }),
      ),
      CalibrateKivoV3KeysAsync: (h: number, keys: string) =>
        this.exchange('CalibrateKivoV3KeysAsync', h, (d) => calibrate(d, keys)),
      InjectKivoV3HidReportAsync: (h: number, kind: number, b64: string) =>
        this.exchange('InjectKivoV3HidReportAsync', h, (d) => {
          d.injects.push({ kind, bytes: [...atob(b64)].map((c) => c.charCodeAt(0)) });
        }),
      DeleteKivoV3MacroAsync: (h: number, i: number) =>
        this.exchange('DeleteKivoV3MacroAsync', h, (d) => {
          d.macros = Object.fromEntries(Object.entries(d.macros).filter(([k]) => Number(k) !== i));
        }),
    });
  }

  runtime(): DeviceRuntime {
    return { HidExports: this.hidExports(), RuntimeExports: { Ping: () => 'pong' } };
  }

  /** The bridge the page uses directly (keyboard check, change notifications). */
  bridge(): VeltrixBridge {
    if (this.pageBridge) return this.pageBridge;
    const unused = () => Promise.reject(new Error('not used by the page directly'));
    this.pageBridge = {
      get_hid_devices: () =>
        Promise.resolve(JSON.stringify(this.devices.filter((d) => d.plugged).map((d) => d.record))),
      request_hid_device: unused,
      open_hid_session: (stableId) => {
        const h = this.nextBridgeHandle++;
        this.bridgeSessions.set(h, stableId);
        return Promise.resolve(h);
      },
      close_hid_session: (h) => {
        this.bridgeSessions.delete(h);
        return Promise.resolve();
      },
      write_hid_report: unused,
      register_global_read_handler: () => undefined,
      register_global_host_event_handler: (cb) => {
        this.hostEventHandler = cb;
      },
      has_keyboard_collection: (vid, pid) =>
        Promise.resolve(
          !this.devices.some((d) => d.record.vendorId === vid && d.record.productId === pid && d.plugged) ||
            this.devices.some((d) => d.record.vendorId === vid && d.record.productId === pid && d.keyboardBound),
        ),
      start_hid_device_change_listener: (cb) => {
        this.changeCallback = cb;
      },
      stop_hid_device_change_listener: () => {
        this.changeCallback = null;
      },
    };
    return this.pageBridge;
  }
}

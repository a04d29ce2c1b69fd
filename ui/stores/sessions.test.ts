import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HidExportsApi } from '../bridge/device-runtime';
import { DeviceSimulator, record } from '../testing/fake-device-runtime';
import { freshApp } from '../testing/setup';
import { useDeviceRuntimeStore } from './device-runtime';
import { useDevicesStore } from './devices';
import { useKivoV2SeGen2Store } from './kivo-v2-se-gen2';
import { useKivoV2Store } from './kivo-v2';
import { useProductV3Store } from './product-v3';

const V3 = 'VID_5D3E&PID_F00C&SN_A';
const ORLO = 'VID_5D3E&PID_F00A&SN_B';

let sim: DeviceSimulator;

async function settle(ms = 2000) {
  await vi.advanceTimersByTimeAsync(ms);
}

/** Lets virtual time run while a store operation completes. */
async function done<T>(p: Promise<T>, ms = 2000): Promise<T> {
  await vi.advanceTimersByTimeAsync(ms);
  return p;
}

/** Runtime ready, list refreshed, stores auto-connecting. */
async function start() {
  const rt = useDeviceRuntimeStore();
  await rt.ensureLoaded();
  const v3 = useProductV3Store();
  const v2 = useKivoV2Store();
  const se = useKivoV2SeGen2Store();
  const devices = useDevicesStore();
  void devices.refresh();
  await settle();
  return { v3, v2, se, devices };
}

describe('model stores: connection', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    sim = freshApp();
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('connects every listed supported device in the store of its model', async () => {
    sim.add(record(0xf00c, 'A'), { currentProfile: 2 });
    sim.add(record(0xf00a, 'B'));
    sim.add(record(0xf004, 'C'));
    sim.add(record(0xf006, 'D'));
    sim.add(record(0xf00b, 'E'));
    const { v3, v2, se } = await start();
    expect(Object.values(v3.sessions).map((s) => [s.stableId, s.state])).toEqual([
      [V3, 'connected'],
      [ORLO, 'connected'],
    ]);
    expect(Object.keys(v2.sessions)).toEqual(['VID_5D3E&PID_F004&SN_C']);
    expect(Object.keys(se.sessions)).toEqual(['VID_5D3E&PID_F006&SN_D']);
    expect(sim.sessions.size).toBe(4);
    v3.activeStableId = V3;
    expect(v3.isConnected).toBe(true);
    expect(v3.lastConfig).toMatchObject({ layerCount: 4, currentProfile: 2 });
    expect(v3.currentLayerIndex).toBe(2);
  });

  it.each([
    ['1.0.6', true],
    ['1.0.7', false],
    ['1.1', false],
    ['0.9.99', true],
  ])('firmware %s needs the upgrade wizard: %s', async (fw, needed) => {
    sim.add(record(0xf00c, 'A'), { firmwareVersion: fw });
    const { v3 } = await start();
    v3.activeStableId = V3;
    expect(v3.fwUpgradeRequired).toBe(needed);
  });

  it.each([
    ['', true],
    ['1.0.0', false],
  ])('bootloader version "%s": upgrade available %s', async (bl, available) => {
    sim.add(record(0xf00c, 'A'), { bootloaderVersion: bl });
    const { v3 } = await start();
    v3.activeStableId = V3;
    expect(v3.blUpgradeAvailable).toBe(available);
  });

  it('concurrent connects of one device share one attempt', async () => {
    sim.add(record(0xf00c, 'A'));
    await useDeviceRuntimeStore().ensureLoaded();
    const v3 = useProductV3Store();
    const a = v3.connect(V3);
    const b = v3.connect(V3);
    await settle();
    expect([await a, await b]).toEqual([true, true]);
    expect(sim.calls.filter((c) => c === 'OpenSessionAsync')).toHaveLength(1);
    expect(await done(v3.connect(V3))).toBe(true);
    expect(sim.calls.filter((c) => c === 'OpenSessionAsync')).toHaveLength(1);
  });

  it('a connect without a loaded runtime is an error, not a hang', async () => {
    const v3 = useProductV3Store();
    expect(await done(v3.connect(V3))).toBe(false);
    expect(v3.sessions[V3]).toMatchObject({ state: 'error', error: '设备运行时尚未加载完成' });
  });

  it.each([
    ['device gone', (s: DeviceSimulator) => s.unplug(V3), `连接失败：找不到 stableId=${V3} 的设备。`],
    [
      'device hangs',
      (s: DeviceSimulator) => Object.assign(s.byId(V3) ?? {}, { hung: true, hangMs: 7000 }),
      '连接失败：Ping 超时 (6000ms)',
    ],
  ])('failed connect (%s) records the error and closes what it opened', async (_n, breakIt, text) => {
    sim.add(record(0xf00c, 'A'));
    await useDeviceRuntimeStore().ensureLoaded();
    const v3 = useProductV3Store();
    breakIt(sim);
    const p = v3.connect(V3);
    await settle(10000);
    expect(await p).toBe(false);
    expect(v3.sessions[V3]).toMatchObject({ state: 'error', error: text, sessionHandle: 0 });
    expect(sim.sessions.size).toBe(0);
  });

  it('V2 SE: open time-out has its own text, and a late open is closed again', async () => {
    sim.add(record(0xf008, 'S'));
    await useDeviceRuntimeStore().ensureLoaded();
    const se = useKivoV2SeGen2Store();
    sim.latencyMs = 12000;
    const p = se.connect('VID_5D3E&PID_F008&SN_S');
    await settle(10100);
    expect(await p).toBe(false);
    expect(se.sessions['VID_5D3E&PID_F008&SN_S']?.error).toBe('连接失败：OpenSession 超时 10s');
    sim.latencyMs = 0;
    await settle(5000);
    expect(sim.sessions.size).toBe(0);
  });

  it('a lost device is checked, disconnected, forgotten and the list refreshed on schedule', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    dev.plugged = false;
    const listingsBefore = sim.listings;
    await done(v3.refreshConfig(), 100);
    expect(v3.commandError).toBe('GetConfig 失败：HID write 失败：hidapi error: No such device');
    await settle(1099);
    expect(v3.sessions[V3]?.state).toBe('connected');
    await settle(100);
    // Handle check failed with a lost-device text: disconnected, then forgotten once unlisted.
    await settle(700);
    expect(sim.listings - listingsBefore).toBe(1);
    expect(v3.sessions[V3]).toBeUndefined();
    await settle(8000);
    expect(sim.listings - listingsBefore).toBe(4);
  });

  it('a command error that is not a lost device schedules no check', async () => {
    sim.add(record(0xf00c, 'A'), { layerCount: 2 });
    const { v3 } = await start();
    v3.activeStableId = V3;
    const pings = () => sim.calls.filter((c) => c === 'PingKivoV3Async').length;
    const before = pings();
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    await done(v3.setActiveProfile(5));
    await settle(5000);
    expect(pings()).toBe(before);
  });

  it('a successful command brings an "error" session with a handle back to connected', async () => {
    sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    v3.patch(V3, { state: 'error', error: 'x' });
    await done(v3.refreshPing());
    expect(v3.sessions[V3]).toMatchObject({ state: 'connected', error: null });
  });

  it('disconnect clears what was learnt and closes the handle', async () => {
    sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.patch(V3, { isDirty: true, monitorFrameCount: 9 });
    await done(v3.disconnect(V3));
    await settle(100);
    expect(v3.sessions[V3]).toMatchObject({
      state: 'disconnected',
      sessionHandle: 0,
      lastPing: null,
      lastConfig: null,
      isDirty: false,
      monitorFrameCount: 0,
    });
    expect(sim.sessions.size).toBe(0);
  });
});

describe('model stores: profile, enable and rebind', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    sim = freshApp();
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('switches profile optimistically and keeps it when the device accepts', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    const p = v3.setActiveProfile(3);
    expect([v3.currentLayerIndex, v3.lastConfig?.currentProfile]).toEqual([3, 3]);
    expect(await done(p)).toBe(true);
    expect(dev.currentProfile).toBe(3);
  });

  it('restores the profile when the device refuses', async () => {
    sim.add(record(0xf00c, 'A'), { layerCount: 2, currentProfile: 1 });
    const { v3 } = await start();
    v3.activeStableId = V3;
    expect(await done(v3.setActiveProfile(7))).toBe(false);
    expect([v3.currentLayerIndex, v3.lastConfig?.currentProfile]).toEqual([1, 1]);
    expect(v3.commandError).toBe('切换 Profile 失败：设备对命令 0x1C 返回 Bad (errorCode=0x02)。');
  });

  it('a refused switch restores only the profile, keeping a configuration that landed meanwhile', async () => {
    sim.add(record(0xf00c, 'A'), { layerCount: 2, currentProfile: 1 });
    const { v3 } = await start();
    v3.activeStableId = V3;
    sim.latencyMs = 1000;
    const switching = v3.setActiveProfile(7);
    await settle(100);
    expect(v3.currentLayerIndex).toBe(7);
    // An edit made while the device has not answered yet.
    const cfg = v3.lastConfig;
    if (!cfg) throw new Error('no configuration');
    v3.patch(V3, { lastConfig: { ...cfg, keyboardMode: 2 }, isDirty: true });
    expect(await done(switching, 3000)).toBe(false);
    expect([v3.currentLayerIndex, v3.lastConfig?.currentProfile, v3.lastConfig?.keyboardMode]).toEqual([1, 1, 2]);
    expect(v3.isDirty).toBe(true);
  });

  it('background ping follows a profile changed on the device, but not during a user switch', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    dev.currentProfile = 2;
    await settle(3100);
    expect(v3.currentLayerIndex).toBe(2);
    sim.latencyMs = 4000;
    const switching = v3.setActiveProfile(1);
    dev.currentProfile = 3;
    await settle(3100);
    // A ping answered meanwhile must not undo the user's choice.
    expect(v3.currentLayerIndex).toBe(1);
    await settle(10000);
    expect(await switching).toBe(true);
  });

  it('the background ping waits while the window has no focus', async () => {
    sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const before = sim.calls.length;
    await settle(10000);
    expect(sim.calls.length).toBe(before);
  });

  it.each([[1, '启用设备失败：存在未校准的按键，请先完成所有按键的校准后再启用。']])(
    'enable refused with code %i explains it',
    async (_code, banner) => {
      sim.add(record(0xf00c, 'A'), { deviceEnabled: false, uncalibratedKeys: 2 });
      const { v3 } = await start();
      v3.activeStableId = V3;
      expect(v3.isDeviceEnabled).toBe(false);
      expect(await done(v3.setDeviceEnabled(true))).toBe(false);
      expect(v3.commandError).toBe(banner);
      expect(v3.sessions[V3]?.state).toBe('connected');
    },
  );

  it.each([
    ['errorCode=0x02', '存在', '有按键正被按下，请松开所有按键后再启用。'],
    ['errorCode=0x03', '', '中点校准异常，请重新设置按键中点后再启用。'],
    ['errorCode=0x7', '', '设备未就绪，无法启用。请确认所有按键已校准、已松开后再试。'],
  ])('enable failure text %s', async (code, _x, explained) => {
    const { explainEnableFailure } = await import('./session-core');
    expect(explainEnableFailure(`设备对命令 0x2A 返回 Bad (${code})。`)).toBe(explained);
  });

  it('enable succeeds: the device re-enumerates and is connected again, enabled', async () => {
    const dev = sim.add(record(0xf00c, 'A'), { deviceEnabled: false });
    const { v3 } = await start();
    v3.activeStableId = V3;
    sim.reenumerateMs = 1500;
    const p = v3.setDeviceEnabled(true);
    await settle(20000);
    expect(await p).toBe(true);
    expect(dev.deviceEnabled).toBe(true);
    expect(v3.sessions[V3]?.state).toBe('connected');
    expect(v3.isDeviceEnabled).toBe(true);
  });

  it('stuck keyboard is detected and rebinding fixes it', async () => {
    sim.add(record(0xf00c, 'A'), { keyboardBound: false });
    const { v3 } = await start();
    v3.activeStableId = V3;
    expect(v3.isKeyboardStuck).toBe(true);
    const p = v3.rebindKeyboard();
    await settle(20000);
    expect(await p).toBe(true);
    expect(v3.sessions[V3]?.state).toBe('connected');
    expect(v3.isKeyboardStuck).toBe(false);
  });

  it('V2 switches profile after the device accepted it', async () => {
    const dev = sim.add(record(0xf004, 'C'));
    const { v2 } = await start();
    v2.activeStableId = 'VID_5D3E&PID_F004&SN_C';
    await done(v2.refreshConfig());
    expect(await done(v2.setActiveProfile(2))).toBe(true);
    expect([dev.currentProfile, v2.lastConfig?.currentProfile]).toEqual([2, 2]);
  });

  it('commands without a session say so', async () => {
    const { v3 } = await start();
    v3.activeStableId = V3;
    v3.ensure(V3);
    expect(await done(v3.setActiveProfile(1))).toBe(false);
    expect(v3.commandError).toBe('尚未连接，无法切换 Profile');
    expect(await done(v3.saveConfig())).toBe(false);
    expect(v3.commandError).toBe('尚未连接，无法写配置');
  });
});

describe('model stores: per-family session options', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    sim = freshApp();
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const STORES = { v3: useProductV3Store, v2: useKivoV2Store, se: useKivoV2SeGen2Store };

  it.each([
    // store, pid, firmware 1.0.6 needs the upgrade wizard
    ['v3', 0xf00c, true],
    ['v3', 0xf00a, true],
    ['v2', 0xf004, false],
    ['se', 0xf008, false],
  ] as const)('%s store, pid %s: an old firmware needs the wizard: %s', async (which, pid, needed) => {
    sim.add(record(pid, 'A'), { firmwareVersion: '1.0.6' });
    const stores = await start();
    const store = stores[which];
    store.activeStableId = record(pid, 'A').stableId;
    expect(store.isConnected).toBe(true);
    expect(store.fwUpgradeRequired).toBe(needed);
  });

  it.each([
    // store, record parts: gen, currentLayerIndex, lastRebootResult, image cache, macros
    ['v3', [true, true, true, true, true]],
    ['v2', [false, false, false, false, true]],
    ['se', [false, false, false, false, false]],
  ] as const)('%s store records carry only their parts', (which, parts) => {
    const rec = STORES[which]().ensure('X');
    const has = ['gen', 'currentLayerIndex', 'lastRebootResult', 'cachedImageBytes', 'macros'].map((k) => k in rec);
    expect(has).toEqual(parts);
  });

  it('V2 shows a profile switch only once the device accepted it', async () => {
    const dev = sim.add(record(0xf004, 'C'), { currentProfile: 1 });
    const { v2 } = await start();
    v2.activeStableId = 'VID_5D3E&PID_F004&SN_C';
    await done(v2.refreshConfig());
    sim.latencyMs = 1000;
    const switching = v2.setActiveProfile(3);
    await settle(500);
    expect(v2.lastConfig?.currentProfile).toBe(1);
    expect(await done(switching, 2000)).toBe(true);
    expect([dev.currentProfile, v2.lastConfig?.currentProfile, v2.lastPing?.currentProfile]).toEqual([3, 3, 3]);
  });

  it('a disconnect of a V3 session returns the layer index to 0; a V2 record has none to reset', async () => {
    sim.add(record(0xf00c, 'A'), { currentProfile: 2 });
    sim.add(record(0xf004, 'C'), { currentProfile: 2 });
    const { v3, v2 } = await start();
    expect(v3.sessions[V3]?.currentLayerIndex).toBe(2);
    await done(v3.disconnect(V3));
    await done(v2.disconnect('VID_5D3E&PID_F004&SN_C'));
    expect(v3.sessions[V3]?.currentLayerIndex).toBe(0);
    expect('currentLayerIndex' in (v2.sessions['VID_5D3E&PID_F004&SN_C'] ?? {})).toBe(false);
  });
});

describe('model stores: enable and rebind acceptance', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    sim = freshApp();
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  // The device re-enumerates after these commands, so some failures are the re-enumeration itself.
  it.each([
    ['enable', 'HID write 失败：Broken PIPE', null],
    ['enable', 'device Disconnected during write', null],
    ['enable', 'BridgeHidConnection: HID write 失败：No such device', null],
    ['enable', 'read timeout', '启用设备失败：read timeout'],
    ['enable', 'session closed', '启用设备失败：session closed'],
    ['rebind', 'Broken pipe', null],
    ['rebind', 'DISCONNECT', null],
    ['rebind', 'Timeout waiting for the answer', null],
    ['rebind', 'handle closed', null],
    [
      'rebind',
      '设备对命令 0x8E 返回 Bad (errorCode=0x05)。',
      'RebindKeyboard 失败：设备对命令 0x8E 返回 Bad (errorCode=0x05)。',
    ],
  ] as const)('%s failing with "%s": banner %s', async (which, text, banner) => {
    const dev = sim.add(record(0xf00c, 'A'), { deviceEnabled: false });
    const { v3 } = await start();
    v3.activeStableId = V3;
    dev.switchError = text;
    const p = which === 'enable' ? v3.setDeviceEnabled(true) : v3.rebindKeyboard();
    await settle(20000);
    expect(await p).toBe(banner === null);
    expect(v3.commandError).toBe(banner);
    // Accepted: the session was dropped and the device looked for again (here it never left).
    expect(v3.sessions[V3]?.state).toBe('connected');
    expect(sim.calls.filter((c) => c === 'OpenSessionAsync')).toHaveLength(banner === null ? 2 : 1);
  });

  it.each([
    // the device answers after (ms), with a text no rule accepts: within the 800 ms wait it is a
    // failure, after it the silence counts as the re-enumeration
    ['enable', 700, false],
    ['enable', 900, true],
    ['rebind', 700, false],
    ['rebind', 900, true],
  ] as const)('%s answered after %i ms: accepted %s', async (which, ms, accepted) => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    Object.assign(dev, { hung: true, hangMs: ms });
    const p = which === 'enable' ? v3.setDeviceEnabled(true) : v3.rebindKeyboard();
    await settle(5000);
    expect(await p).toBe(accepted);
    expect(v3.commandError === null).toBe(accepted);
  });
});

describe('model stores: lost-device checks, background ping and generations', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    sim = freshApp();
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('a handle-check ping failing without a lost-device text keeps the session', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const handle = v3.sessions[V3]?.sessionHandle;
    v3.recordCommandError(V3, 'GetConfig 失败：hidapi error', 'hidapi error: read failed');
    // The device is there but slow: the check's ping times out (a time-out is not a lost device).
    Object.assign(dev, { hung: true, hangMs: 4000 });
    const listings = sim.listings;
    await settle(1200 + 1600);
    expect(sim.calls.filter((c) => c === 'PingKivoV3Async').length).toBeGreaterThan(1);
    expect(v3.sessions[V3]).toMatchObject({ state: 'connected', sessionHandle: handle });
    await settle(10000);
    expect(sim.listings).toBe(listings);
  });

  it.each([
    ['window focus', () => window.dispatchEvent(new Event('focus')), 1],
    ['the page becoming visible', () => document.dispatchEvent(new Event('visibilitychange')), 1],
    [
      'the page becoming hidden',
      () => {
        vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
        document.dispatchEvent(new Event('visibilitychange'));
      },
      0,
    ],
  ] as const)('%s pings the active V3 at once (%i pings)', async (_n, happen, pings) => {
    sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    const count = () => sim.calls.filter((c) => c === 'PingKivoV3Async').length;
    const before = count();
    happen();
    // Well before the 3 s interval.
    await settle(200);
    expect(count() - before).toBe(pings);
  });

  it('a device back while its departed session is still closing reconnects, leaving no handle open', async () => {
    sim.add(record(0xf00c, 'A'));
    const { v3, devices } = await start();
    sim.latencyMs = 1000;
    sim.unplug(V3);
    void devices.refresh();
    await settle(1100);
    // Listed no more: disconnected at once, its close still queued behind the listing.
    expect(v3.sessions[V3]?.state).toBe('disconnected');
    sim.plug(V3);
    void devices.refresh();
    await settle(10000);
    const rec = v3.sessions[V3];
    expect(rec?.state).toBe('connected');
    expect([...sim.sessions.keys()]).toEqual([rec?.sessionHandle]);
  });
});

// What a write on a session gets from the Linux host once its hidraw node went away, even after the
// keypad came back under the same stable id.
const GONE = 'BridgeHidConnection: HID write 失败：No such device';

/**
 * A V3 whose keyboard-mode change re-enumerates it as the firmware does: it answers, leaves the bus
 * 20 ms later and returns after a second, each with its hot-plug events; the sessions it had stay
 * dead. With `answerLost` its answer never reaches the page, and the device layer's retry after
 * its 5 s wait fails on the dead session.
 */
class ReenumeratingKeypad extends DeviceSimulator {
  readonly dead = new Set<number>();
  answerLost = false;

  private leaveAndReturn(id: string): void {
    setTimeout(() => {
      for (const [h, sid] of this.sessions) if (sid === id) this.dead.add(h);
      this.unplug(id);
      setTimeout(() => this.plug(id), 1000);
    }, 20);
  }

  override hidExports(): HidExportsApi {
    const api = super.hidExports();
    const set = api.SetKivoV3ConfigAsync.bind(api);
    api.SetKivoV3ConfigAsync = async (h, json) => {
      const id = this.sessions.get(h) ?? '';
      const before = (this.byId(id)?.working as { keyboardMode?: number } | null)?.keyboardMode;
      await set(h, json);
      if (before === (JSON.parse(json) as { keyboardMode: number }).keyboardMode) return;
      this.leaveAndReturn(id);
      if (!this.answerLost) return;
      await new Promise((r) => setTimeout(r, 5000));
      throw new Error(GONE);
    };
    return new Proxy(api, {
      get: (target, name: string) => {
        const fn = Reflect.get(target, name) as unknown;
        if (typeof fn !== 'function' || /^(List|Request|Open|Close)/.test(name)) return fn;
        return (h: number, ...rest: unknown[]) =>
          this.dead.has(h)
            ? Promise.reject(new Error(GONE))
            : (fn as (...a: unknown[]) => Promise<unknown>).call(target, h, ...rest);
      },
    });
  }
}

describe('model stores: keypads that re-enumerate', () => {
  let keypad: ReenumeratingKeypad;
  beforeEach(() => {
    vi.useFakeTimers();
    keypad = freshApp(new ReenumeratingKeypad()) as ReenumeratingKeypad;
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function switchMode(v3: ReturnType<typeof useProductV3Store>, keyboardMode: number) {
    const handle = v3.activeSession?.sessionHandle;
    v3.edit((cfg) => {
      cfg.keyboardMode = keyboardMode;
    });
    await vi.advanceTimersByTimeAsync(15000);
    return handle;
  }

  it.each([
    ['its answer arrives', false],
    ['its answer is lost and the retry fails on the dead session', true],
  ])('6KRO and back to NKRO when %s: connected to the keypad again each time, still dirty', async (_, lost) => {
    keypad.latencyMs = 5;
    const dev = keypad.add(record(0xf00c, 'A'));
    keypad.add(record(0xf00a, 'B'));
    const rt = useDeviceRuntimeStore();
    await rt.ensureLoaded();
    const v3 = useProductV3Store();
    const devices = useDevicesStore();
    devices.startHotplugListener();
    void devices.refresh();
    await settle();
    v3.activeStableId = V3;
    v3.edit((cfg) => {
      cfg.sleepTimeout = 45;
    });
    await settle(500);
    for (const mode of [0, 1]) {
      keypad.answerLost = lost && mode === 1;
      const old = await switchMode(v3, mode);
      expect((dev.working as { keyboardMode?: number }).keyboardMode).toBe(mode);
      const rec = v3.sessions[V3];
      expect(rec?.state).toBe('connected');
      expect(rec?.sessionHandle).not.toBe(old);
      expect(keypad.dead.has(rec?.sessionHandle ?? 0)).toBe(false);
      // Read again from the keypad as it came back; its unsaved edits are still unsaved.
      expect(rec?.lastConfig).toMatchObject({ keyboardMode: mode, sleepTimeout: 45 });
      expect(rec?.isDirty).toBe(true);
      expect(rec?.commandError).toBeNull();
    }
  });

  it('a keypad that came back unseen is found lost by the next command and reconnected', async () => {
    keypad.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    const old = v3.sessions[V3]?.sessionHandle ?? 0;
    // Off and on the bus while nobody listed: the list never lost it.
    keypad.dead.add(old);
    expect(await done(v3.refreshConfig(), 100)).toBeNull();
    expect(v3.commandError).toBe(`GetConfig 失败：${GONE}`);
    await settle(12000);
    const rec = v3.sessions[V3];
    expect(rec?.state).toBe('connected');
    expect(keypad.dead.has(rec?.sessionHandle ?? 0)).toBe(false);
    expect(await done(v3.refreshConfig())).not.toBeNull();
  });
});

// The desktop host's device-change events, through the app's own IPC adapter and the desktop
// bridge, into the devices store's hot-plug handling.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { wrapHostIpc, type HostEvent, type InjectedHostIpc } from '../src/host/ipc';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { record, type DeviceSimulator } from '../testing/fake-device-runtime';
import { freshApp } from '../testing/setup';
import { adaptHostIpc, chooseBridge, setBridgeChoice } from './select';

/** The injected API as the host defines it; emits what the host's udev watcher emits. */
class InjectedHost implements InjectedHostIpc {
  private listeners = new Map<string, Set<(e: HostEvent) => void>>();

  invoke(cmd: string): Promise<unknown> {
    return Promise.reject(new Error(`unknown command ${cmd}`));
  }
  listen(event: string, callback: (e: HostEvent) => void): Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    set.add(callback);
    this.listeners.set(event, set);
    return Promise.resolve(() => set.delete(callback));
  }
  unlisten(): void {}
  emit(): Promise<unknown> {
    return Promise.resolve(null);
  }
  channel(): never {
    throw new Error('no channels here');
  }
  /** One event per hidraw node, as the host sends them. */
  nodes(count: number, added: boolean, productId: number): void {
    for (let i = 0; i < count; i++) {
      const payload = { added, vendorId: 0x5d3e, productId };
      for (const cb of this.listeners.get('hid-device-change') ?? []) cb({ event: 'hid-device-change', payload });
    }
  }
}

describe('desktop hot-plug', () => {
  let sim: DeviceSimulator;
  let host: InjectedHost;

  beforeEach(async () => {
    vi.useFakeTimers();
    sim = freshApp();
    host = new InjectedHost();
    setBridgeChoice(chooseBridge({ hostIpc: adaptHostIpc(wrapHostIpc(host)), hid: null }));
    await useDeviceRuntimeStore().ensureLoaded();
  });
  afterEach(() => vi.useRealTimers());

  it('a keypad plugged in: one refresh 60 ms after the last node, then the addition series', async () => {
    const devices = useDevicesStore();
    devices.startHotplugListener();
    await vi.advanceTimersByTimeAsync(0);
    sim.add(record(0xf00c, 'A'));
    host.nodes(3, true, 0xf00c);
    await vi.advanceTimersByTimeAsync(59);
    expect(sim.listings).toBe(0);
    await vi.advanceTimersByTimeAsync(41);
    expect(sim.listings).toBe(1);
    expect(devices.uniqueDevices.map((d) => d.raw.stableId)).toEqual(['VID_5D3E&PID_F00C&SN_A']);
    // The series began before A was listed, so its first step (450 ms) finds it new and stops.
    await vi.advanceTimersByTimeAsync(20000);
    expect(sim.listings).toBe(2);
  });

  it('a keypad that shows up late is found by the addition series', async () => {
    const devices = useDevicesStore();
    devices.startHotplugListener();
    await vi.advanceTimersByTimeAsync(0);
    host.nodes(1, true, 0xf004);
    setTimeout(() => sim.add(record(0xf004, 'B')), 1300); // listed only from 1.3 s on
    // Listings at 60 ms, 450 ms and 1150 ms miss it; the one at 2050 ms finds it.
    await vi.advanceTimersByTimeAsync(2000);
    expect([sim.listings, devices.uniqueDevices.length]).toEqual([3, 0]);
    await vi.advanceTimersByTimeAsync(200);
    expect(sim.listings).toBe(4);
    expect(devices.uniqueDevices.map((d) => d.displayName)).toEqual(['Kivo V2']);
    const listings = sim.listings;
    await vi.advanceTimersByTimeAsync(20000);
    expect(sim.listings).toBe(listings);
  });

  it('a keypad unplugged: one refresh drops it, and no series polls', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const devices = useDevicesStore();
    const first = devices.refresh();
    await vi.advanceTimersByTimeAsync(100);
    await first;
    devices.startHotplugListener();
    await vi.advanceTimersByTimeAsync(0);
    const before = sim.listings;
    dev.plugged = false;
    host.nodes(3, false, 0xf00c);
    await vi.advanceTimersByTimeAsync(100);
    expect(sim.listings - before).toBe(1);
    expect(devices.uniqueDevices).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(20000);
    expect(sim.listings - before).toBe(1);
  });
});

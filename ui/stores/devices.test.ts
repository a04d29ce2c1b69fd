import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { record, type DeviceSimulator } from '../testing/fake-device-runtime';
import { freshApp } from '../testing/setup';
import { useDeviceRuntimeStore } from './device-runtime';
import { useDevicesStore } from './devices';

let sim: DeviceSimulator;

async function readyDevices() {
  await useDeviceRuntimeStore().ensureLoaded();
  return useDevicesStore();
}

describe('devices store', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    sim = freshApp();
  });
  afterEach(() => vi.useRealTimers());

  it('does nothing before the runtime is ready', async () => {
    const devices = useDevicesStore();
    await devices.refresh();
    expect(sim.listings).toBe(0);
  });

  it('shares one runtime load among concurrent callers', async () => {
    let loads = 0;
    const { setDeviceRuntimeLoader } = await import('../bridge/device-runtime');
    setDeviceRuntimeLoader(() => (loads++, Promise.resolve(sim.runtime())));
    const rt = useDeviceRuntimeStore();
    await Promise.all([rt.ensureLoaded(), rt.ensureLoaded(), rt.ensureLoaded()]);
    expect([loads, rt.status]).toEqual([1, 'ready']);
  });

  it('a failed load reports its message and is not retried', async () => {
    const { setDeviceRuntimeLoader } = await import('../bridge/device-runtime');
    let loads = 0;
    setDeviceRuntimeLoader(() => (loads++, Promise.reject(new Error('wasm compile failed'))));
    const rt = useDeviceRuntimeStore();
    await rt.ensureLoaded();
    await rt.ensureLoaded();
    expect([rt.status, rt.error, loads]).toEqual(['error', 'wasm compile failed', 1]);
  });

  it('ten refresh requests fired together cause at most two listings, and the last is served', async () => {
    sim.add(record(0xf00c, 'A'));
    const devices = await readyDevices();
    sim.latencyMs = 5;
    const all = Array.from({ length: 10 }, () => devices.refresh());
    expect(devices.refreshing).toBe(true);
    // A device that arrives after the first listing started is still seen by the folded pass.
    sim.add(record(0xf004, 'B'));
    await vi.advanceTimersByTimeAsync(1000);
    await Promise.all(all);
    expect(sim.listings).toBe(2);
    expect(devices.refreshing).toBe(false);
    expect(devices.uniqueDevices.map((d) => d.displayName)).toEqual(['Kivo V3', 'Kivo V2']);
  });

  it('lists two interfaces of one device once, first occurrence winning', async () => {
    sim.add(record(0xf00c, 'A', { productName: 'first' }));
    sim.add(record(0xf00c, 'A', { productName: 'second' }));
    sim.add(record(0xf00a, 'B'));
    const devices = await readyDevices();
    const p = devices.refresh();
    await vi.advanceTimersByTimeAsync(100);
    await p;
    expect(devices.devices).toHaveLength(3);
    expect(devices.uniqueDevices.map((d) => [d.raw.stableId, d.raw.productName])).toEqual([
      ['VID_5D3E&PID_F00C&SN_A', 'first'],
      ['VID_5D3E&PID_F00A&SN_B', ''],
    ]);
  });

  it('refreshUntilFound stops at the first pass with a device', async () => {
    const devices = await readyDevices();
    setTimeout(() => sim.add(record(0xf00c, 'A')), 500);
    const found = devices.refreshUntilFound();
    await vi.advanceTimersByTimeAsync(5000);
    expect(await found).toBe(true);
    // Passes at 0 (+30 ms queue gap), ~430, ~860: the device is there by the third.
    expect(sim.listings).toBe(3);
  });

  it('refreshUntilFound gives up after n passes', async () => {
    const devices = await readyDevices();
    const found = devices.refreshUntilFound(3, 100);
    await vi.advanceTimersByTimeAsync(5000);
    expect([await found, sim.listings]).toEqual([false, 3]);
  });

  it('keeps the previous list when a listing fails', async () => {
    sim.add(record(0xf00c, 'A'));
    const devices = await readyDevices();
    const p = devices.refresh();
    await vi.advanceTimersByTimeAsync(100);
    await p;
    sim.listingError = 'hidapi error: enumeration failed';
    const q = devices.refresh();
    await vi.advanceTimersByTimeAsync(100);
    await q;
    expect(devices.lastError).toBe('hidapi error: enumeration failed');
    expect(devices.uniqueDevices).toHaveLength(1);
  });

  it('re-enumeration series: removes the device at once and polls until it is back', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const devices = await readyDevices();
    let p: Promise<unknown> = devices.refresh();
    await vi.advanceTimersByTimeAsync(100);
    await p;
    dev.plugged = false;
    setTimeout(() => (dev.plugged = true), 3000);
    const before = sim.listings;
    p = devices.reconnectAfterReenumeration(dev.record.stableId);
    expect(devices.uniqueDevices).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(20000);
    expect(await p).toBe(true);
    // 700, 1600, 2500 (absent) then 3500: four listings.
    expect(sim.listings - before).toBe(4);
    expect(devices.uniqueDevices).toHaveLength(1);
  });

  it('a re-enumeration series stops at its next step once a newer series started', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const devices = await readyDevices();
    devices.startHotplugListener();
    const first = devices.refresh();
    await vi.advanceTimersByTimeAsync(100);
    await first;
    dev.plugged = false;
    // Back at 3 s: the first series alone would find it at its 3.5 s step.
    setTimeout(() => (dev.plugged = true), 3000);
    const series = devices.reconnectAfterReenumeration(dev.record.stableId);
    expect(devices.awaitingReturn).toEqual([dev.record.stableId]);
    await vi.advanceTimersByTimeAsync(1000);
    sim.add(record(0xf004, 'B'), { plugged: false });
    sim.plug('VID_5D3E&PID_F004&SN_B');
    await vi.advanceTimersByTimeAsync(700);
    expect(await series).toBe(false);
    expect(devices.awaitingReturn).toEqual([]);
    // The newer series found B at its first step (450 ms); nobody polls any more.
    const listings = sim.listings;
    await vi.advanceTimersByTimeAsync(20000);
    expect(sim.listings).toBe(listings);
  });

  it('hot-plug: a burst of events gives one debounced refresh plus one polling series', async () => {
    const devices = await readyDevices();
    devices.startHotplugListener();
    sim.add(record(0xf00c, 'A'), { plugged: false });
    sim.plug('VID_5D3E&PID_F00C&SN_A');
    sim.plug('VID_5D3E&PID_F00C&SN_A');
    await vi.advanceTimersByTimeAsync(59);
    expect(sim.listings).toBe(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(sim.listings).toBe(1);
    expect(devices.uniqueDevices).toHaveLength(1);
    // The second series cancelled the first; it began before the device was listed, so its first
    // step (450 ms) sees a new identity and stops.
    await vi.advanceTimersByTimeAsync(20000);
    expect(sim.listings).toBe(2);
  });

  it('requestDevice refreshes only when the user picked one', async () => {
    const devices = await readyDevices();
    let p = devices.requestDevice();
    await vi.advanceTimersByTimeAsync(100);
    expect(await p).toBe(false);
    expect(sim.listings).toBe(0);
    sim.pendingGrant = record(0xf008, 'C');
    p = devices.requestDevice();
    await vi.advanceTimersByTimeAsync(100);
    expect(await p).toBe(true);
    expect(devices.uniqueDevices.map((d) => d.displayName)).toEqual(['Kivo V2 SE Gen 2']);
  });
});

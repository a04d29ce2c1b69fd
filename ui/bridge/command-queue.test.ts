import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshApp } from '../testing/setup';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useToastStore } from '../services/toast';
import type { DeviceSimulator } from '../testing/fake-device-runtime';
import { CommandQueue, shortCommandName } from './command-queue';

const delay = (ms: number, value?: unknown, fail = false) =>
  new Promise((resolve, reject) => setTimeout(() => (fail ? reject(new Error('boom')) : resolve(value)), ms));

describe('command queue', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('leaves a measure of the call alone (not its wait) for the calls it is told to measure', async () => {
    // The clock stays real: faked, performance.measure records nothing.
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    performance.clearMeasures();
    const q = new CommandQueue({ measured: /Config/ });
    let firstDone = 0;
    const api = q.wrap({
      SlowAsync: () => delay(100).then(() => (firstDone = performance.now())),
      SetKivoV3ConfigAsync: (json: string) => delay(20, json),
      PingKivoV3Async: () => delay(5),
    });
    const done = Promise.all([api.SlowAsync(), api.SetKivoV3ConfigAsync('{}'), api.PingKivoV3Async()]);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    const measures = performance.getEntriesByType('measure').filter((m) => m.name.startsWith('veltrix:call:'));
    expect(measures.map((m) => m.name)).toEqual(['veltrix:call:SetConfig']);
    // It starts once the slow call ahead of it and the gap are over.
    expect(measures[0]?.startTime).toBeGreaterThanOrEqual(firstDone);
  });

  it('runs one call at a time, 30 ms after the previous one settled, failures included', async () => {
    const q = new CommandQueue();
    const starts: [string, number][] = [];
    const t0 = Date.now();
    const api = q.wrap({
      AAsync: () => (starts.push(['A', Date.now() - t0]), delay(100)),
      BAsync: () => (starts.push(['B', Date.now() - t0]), delay(50, undefined, true)),
      CAsync: () => (starts.push(['C', Date.now() - t0]), delay(10, 'c')),
    });
    const a = api.AAsync();
    const b = api.BAsync().catch((e: Error) => e.message);
    const c = api.CAsync();
    await vi.advanceTimersByTimeAsync(1000);
    expect(await b).toBe('boom');
    expect(await c).toBe('c');
    await a;
    expect(starts).toEqual([
      ['A', 30],
      ['B', 160],
      ['C', 240],
    ]);
  });

  it('wraps nested objects, caches wrappers per name and leaves sync functions unqueued', async () => {
    const q = new CommandQueue();
    let progressReads = 0;
    const api = q.wrap({
      Hid: {
        UploadAsync: () => delay(5000),
        GetProgress: () => ++progressReads,
      },
    });
    expect(api.Hid.UploadAsync).toBe(api.Hid.UploadAsync);
    void api.Hid.UploadAsync();
    await vi.advanceTimersByTimeAsync(100);
    // The upload holds the chain, yet progress answers at once.
    expect(api.Hid.GetProgress()).toBe(1);
    expect(api.Hid.GetProgress()).toBe(2);
  });

  it.each([
    ['PingKivoV3Async', 'Ping'],
    ['SetKivoV2SeGen2DeviceEnabledAsync', 'SetDeviceEnabled'],
    ['GetKivoV2SeConfigAsync', 'GetConfig'],
    ['RebindKivoV2KeyboardAsync', 'RebindKeyboard'],
    ['ListDevicesAsync', 'ListDevices'],
  ])('%s is called %s', (name, short) => {
    expect(shortCommandName(name)).toBe(short);
  });
});

describe('the device-not-responding toast', () => {
  let sim: DeviceSimulator;
  beforeEach(() => {
    vi.useFakeTimers();
    sim = freshApp();
  });
  afterEach(() => vi.useRealTimers());

  it('appears after 8 s of a 9 s call and leaves when it ends', async () => {
    const store = useDeviceRuntimeStore();
    const toasts = useToastStore();
    await store.ensureLoaded();
    const api = store.exports;
    if (!api) throw new Error('not loaded');
    sim.latencyMs = 9000;
    const call = api.HidExports.ListDevicesAsync();
    await vi.advanceTimersByTimeAsync(30 + 7999);
    expect(toasts.toasts).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(toasts.toasts).toEqual([
      expect.objectContaining({
        kind: 'error',
        message: '设备未响应',
        detail: '命令 ListDevices 已发出 8 秒仍无回复，设备可能卡住。可尝试重新插拔设备。',
        autoCloseMs: 0,
      }),
    ]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(JSON.parse(await call)).toEqual([]);
    expect(toasts.toasts).toHaveLength(0);
  });

  it.each([
    'UploadKivoV3ImageAsync',
    'RebootKivoV3ToBootloaderAsync',
    'DownloadKivoV3ImageAsync',
    'EraseKivoV2FirmwareAsync',
  ])('%s of any length shows nothing', async (name) => {
    const q = new CommandQueue({ onStuck: () => useToastStore().error('stuck') });
    const api = q.wrap({ [name]: () => delay(120000) } as Record<string, () => Promise<unknown>>);
    const call = api[name]?.();
    await vi.advanceTimersByTimeAsync(121000);
    await call;
    expect(useToastStore().toasts).toHaveLength(0);
  });
});

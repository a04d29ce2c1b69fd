import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { setBridgeChoice } from '../bridge/select';
import { SETTINGS_KEY, useSettingsStore } from '../stores/settings';
import { STATUS_POLL_MS, useAdcBridgeStore } from './adc-bridge';
import type { BridgeProvider } from './adc-responder';
import { HostDouble } from './host-double';

let host: HostDouble;

function fresh(stored: Record<string, unknown> = {}) {
  localStorage.clear();
  localStorage.setItem(SETTINGS_KEY, JSON.stringify({ locale: 'zh-CN', ...stored }));
  setActivePinia(createPinia());
  host = new HostDouble();
  setBridgeChoice({ kind: 'desktop', bridge: null, ipc: host });
}

const stored = () => JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? '{}') as Record<string, unknown>;

beforeEach(() => {
  vi.useFakeTimers();
  fresh();
});
afterEach(() => {
  vi.useRealTimers();
  setBridgeChoice(null);
});

const v3: BridgeProvider = {
  fallbackKey: 'kivo-v3',
  scale: 0.5,
  active: () => ({ stableId: 'VID_5D3E&PID_F00C&SN_A', product: 'v3', label: 'Kivo V3' }),
  readDebug: () => Promise.resolve({ hallKeys: [{ rawAdc: 3000, pressPercentage: 128, isPressed: true }] }),
};

describe('key bridge store', () => {
  it('follows the setting: start and subscribe, answer requests, move ports, stop and unsubscribe', async () => {
    host.handlers.adc_bridge_status = () => ({ running: true, port: 47800, clients: 2 });
    const bridge = useAdcBridgeStore();
    const settings = useSettingsStore();
    bridge.start([v3]);
    await flushPromises();
    expect(host.calls).toEqual([]);

    settings.adcBridgeEnabled = true;
    await flushPromises();
    await bridge.idle();
    expect(host.listening('adc-bridge-request')).toBe(1);
    expect(host.calls.find((c) => c.cmd === 'adc_bridge_start')?.args).toEqual({ port: 47800 });
    expect(bridge).toMatchObject({ running: true, port: 47800, clients: 2, startError: null });

    host.emit('adc-bridge-request', { id: 7, msg: '' });
    await flushPromises();
    const respond = host.calls.filter((c) => c.cmd === 'adc_bridge_respond');
    expect(respond).toHaveLength(1);
    expect(respond[0]?.args.id).toBe(7);
    expect(JSON.parse(String(respond[0]?.args.json))).toMatchObject({
      product: 'v3',
      keys: [{ adc: 3000, pct: 64, pressed: true }],
      side: [],
    });
    expect(bridge.frames).toBe(1);

    settings.adcBridgePort = 48000;
    await flushPromises();
    await bridge.idle();
    expect(host.calls.filter((c) => c.cmd === 'adc_bridge_start').map((c) => c.args.port)).toEqual([47800, 48000]);
    expect(host.listening('adc-bridge-request')).toBe(1);

    settings.adcBridgeEnabled = false;
    await flushPromises();
    await bridge.idle();
    expect(host.commands()).toContain('adc_bridge_stop');
    expect(host.listening('adc-bridge-request')).toBe(0);
    expect(bridge.running).toBe(false);
  });

  it('a start failure shows the error, unsubscribes and switches the setting off (persisted)', async () => {
    fresh({ adcBridgeEnabled: true });
    host.handlers.adc_bridge_start = () => {
      throw new Error('Address already in use');
    };
    const bridge = useAdcBridgeStore();
    bridge.start([v3]);
    await flushPromises();
    await bridge.idle();
    await flushPromises();
    expect(bridge.startError).toBe('Address already in use');
    expect(host.listening('adc-bridge-request')).toBe(0);
    expect(useSettingsStore().adcBridgeEnabled).toBe(false);
    expect(stored().adcBridgeEnabled).toBe(false);
    // The next successful start clears the error.
    delete host.handlers.adc_bridge_start;
    useSettingsStore().adcBridgeEnabled = true;
    await flushPromises();
    await bridge.idle();
    expect(bridge.startError).toBeNull();
  });

  it('polls the status every 1500 ms while on (errors ignored), not after', async () => {
    let clients = 0;
    fresh({ adcBridgeEnabled: true });
    host.handlers.adc_bridge_status = () => {
      if (clients === 1) throw new Error('poisoned lock: another task failed inside');
      return { running: true, port: 47800, clients };
    };
    const bridge = useAdcBridgeStore();
    bridge.start([v3]);
    await bridge.idle();
    const polls = () => host.commands().filter((c) => c === 'adc_bridge_status').length;
    const first = polls();
    clients = 1;
    await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    expect(bridge.clients).toBe(0);
    clients = 3;
    await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    expect(bridge.clients).toBe(3);
    expect(polls()).toBe(first + 2);
    useSettingsStore().adcBridgeEnabled = false;
    await flushPromises();
    await bridge.idle();
    const after = polls();
    await vi.advanceTimersByTimeAsync(STATUS_POLL_MS * 3);
    expect(polls()).toBe(after);
  });

  it('does nothing in a browser', async () => {
    setBridgeChoice({ kind: 'webhid', bridge: null, ipc: null });
    const bridge = useAdcBridgeStore();
    useSettingsStore().adcBridgeEnabled = true;
    bridge.start([v3]);
    await flushPromises();
    expect(host.calls).toEqual([]);
  });
});

import { describe, expect, it } from 'vitest';
import type { VeltrixBridge } from '../bridge/types';
import { BridgeSessions } from './bridge-sessions';

/** A bridge whose handles start far from the device layer's, as the host's do. */
function fakeBridge() {
  let next = 900;
  let handler: ((h: number, p: string) => void) | null = null;
  const closed: number[] = [];
  const bridge = {
    open_hid_session: () => Promise.resolve(next++),
    close_hid_session: (h: number) => {
      closed.push(h);
      return Promise.resolve();
    },
    register_global_host_event_handler: (cb: (h: number, p: string) => void) => {
      handler = cb;
    },
  } as unknown as VeltrixBridge;
  const emit = (h: number, bytes: number[]) => handler?.(h, btoa(String.fromCharCode(...bytes)));
  return { bridge, emit, closed };
}

describe('bridge sessions', () => {
  it('maps host events to the device whose session the bridge opened', async () => {
    const { bridge, emit, closed } = fakeBridge();
    const s = new BridgeSessions();
    s.install(bridge);
    s.install(bridge);
    const seen: [string, number[]][] = [];
    s.onHostEvent((id, p) => seen.push([id, [...p]]));

    const a = await bridge.open_hid_session('A');
    const b = await bridge.open_hid_session('B');
    expect([a, b]).toEqual([900, 901]);
    emit(b, [0x8d, 0, 0, 7]);
    emit(a, [0x8d, 0, 0, 2]);
    emit(1, [0x8d, 0, 0, 9]);
    expect(seen).toEqual([
      ['B', [0x8d, 0, 0, 7]],
      ['A', [0x8d, 0, 0, 2]],
    ]);

    await bridge.close_hid_session(b);
    expect(closed).toEqual([901]);
    emit(b, [0x8d, 0, 0, 7]);
    expect(seen).toHaveLength(2);
    expect(s.stableIdOf(a)).toBe('A');
    expect(s.stableIdOf(b)).toBeUndefined();
  });

  it('ignores a payload that is not base64', async () => {
    const { bridge } = fakeBridge();
    let handler: ((h: number, p: string) => void) | null = null;
    bridge.register_global_host_event_handler = (cb) => (handler = cb);
    const s = new BridgeSessions();
    s.install(bridge);
    const h = await bridge.open_hid_session('A');
    let calls = 0;
    s.onHostEvent(() => calls++);
    (handler as ((h: number, p: string) => void) | null)?.(h, '%%%');
    expect(calls).toBe(0);
  });
});

import { describe, expect, it, vi } from 'vitest';
import type { DebugSnapshot } from '../stores/device-tools';
import { AdcResponder, FRAME_READ_TIMEOUT_MS, type ActiveDevice, type BridgeProvider } from './adc-responder';

const TS = 1_700_000_000_000;

/** A model store seen by the bridge: its active device (null = not usable) and what a read gives. */
function provider(
  fallbackKey: BridgeProvider['fallbackKey'],
  scale: number,
  dev: ActiveDevice | null,
  read: DebugSnapshot | Error = { hallKeys: [] },
) {
  const p = {
    fallbackKey,
    scale,
    dev,
    read,
    active: () => p.dev,
    // Called with the time-out in ms.
    readDebug: vi.fn((): Promise<DebugSnapshot> =>
      p.read instanceof Error ? Promise.reject(p.read) : Promise.resolve(p.read),
    ),
  };
  return p;
}

const V3 = { stableId: 'VID_5D3E&PID_F00C&SN_A', product: 'v3', label: 'Kivo V3' };
const V2 = { stableId: 'VID_5D3E&PID_F004&SN_B', product: 'v2', label: 'Kivo V2' };
const SE = { stableId: 'VID_5D3E&PID_F008&SN_C', product: 'v2-se-gen2', label: 'Kivo V2 SE Gen 2' };

function keys(...travel: number[]): DebugSnapshot {
  return { hallKeys: travel.map((t, i) => ({ rawAdc: 1000 + i, pressPercentage: t, isPressed: t > 40 })) };
}

function setup(devs: { v3?: ActiveDevice | null; v2?: ActiveDevice | null; se?: ActiveDevice | null } = {}) {
  const v3 = provider('kivo-v3', 0.5, devs.v3 === undefined ? V3 : devs.v3, keys(10));
  const v2 = provider('kivo-v2', 0.5, devs.v2 === undefined ? V2 : devs.v2, keys(20));
  const se = provider('kivo-v2-se-gen2', 0.5, devs.se === undefined ? SE : devs.se, keys(30));
  const r = new AdcResponder([v3, v2, se], () => TS);
  return { r, v3, v2, se };
}

describe('bridge requests that are not frames', () => {
  it('list names every usable keypad in provider order, with the fallback key where nothing is known', async () => {
    const { r } = setup({ v2: null, se: { stableId: null, product: null, label: null } });
    expect(await r.answer('{"cmd":"list"}')).toEqual({
      devices: [
        { id: V3.stableId, product: 'v3', label: 'Kivo V3' },
        { id: 'kivo-v2-se-gen2', product: 'kivo-v2-se-gen2', label: 'kivo-v2-se-gen2' },
      ],
      selected: null,
    });
  });

  it.each([
    ['a listed id selects it', { cmd: 'select', id: V2.stableId }, { ok: true, selected: V2.stableId }, V2.stableId],
    [
      'an unknown id keeps the previous selection',
      { cmd: 'select', id: 'VID_5D3E&PID_F00C&SN_Z' },
      { ok: false, selected: V3.stableId, error: 'not_found' },
      V3.stableId,
    ],
    ['a missing id clears', { cmd: 'select' }, { ok: true, selected: null }, null],
    ['an empty id clears', { cmd: 'select', id: '' }, { ok: true, selected: null }, null],
    ['a non-text id clears', { cmd: 'select', id: 7 }, { ok: true, selected: null }, null],
  ])('select: %s', async (_name, msg, answer, after) => {
    const { r } = setup();
    await r.answer(JSON.stringify({ cmd: 'select', id: V3.stableId }));
    expect(await r.answer(JSON.stringify(msg))).toEqual(answer);
    expect(r.selected).toBe(after);
    expect(await r.answer('{"cmd":"list"}')).toMatchObject({ selected: after });
  });

  it('a device that is no longer usable cannot be selected', async () => {
    const { r, v2 } = setup();
    v2.dev = null;
    expect(await r.answer(JSON.stringify({ cmd: 'select', id: V2.stableId }))).toEqual({
      ok: false,
      selected: null,
      error: 'not_found',
    });
  });
});

describe('bridge frames', () => {
  it.each([
    ['text that is not JSON', 'hello'],
    ['a binary message (empty text)', ''],
    ['a JSON array', '[1,2]'],
    ['JSON null', 'null'],
    ['a number', '42'],
    ['an unknown cmd', '{"cmd":"frame"}'],
    ['an object without cmd', '{"id":"x"}'],
  ])('%s asks for a frame', async (_name, msg) => {
    const { r } = setup();
    expect(await r.answer(msg)).toEqual({
      ts: TS,
      product: 'v3',
      keys: [{ adc: 1000, pct: 5, pressed: false }],
      side: [],
    });
  });

  it.each([
    // provider scale, travel in the snapshot → pct
    ['V3 at 146 (73 %)', 'v3', [146], [73]],
    ['V3 at 57 rounds to 29', 'v3', [57], [29]],
    ['V3 beyond the scale is clamped', 'v3', [255, -3], [100, 0]],
    ['V2 at 200 is 100', 'v2', [200], [100]],
    ['V2 at 101 rounds to 51', 'v2', [101], [51]],
    ['V2 at 1 rounds to 1', 'v2', [1, 0], [1, 0]],
    ['V2 SE halves too', 'se', [60, 199], [30, 100]],
  ] as const)('pct per model: %s', async (_name, which, travel, pct) => {
    const s = setup({
      v3: which === 'v3' ? V3 : null,
      v2: which === 'v2' ? V2 : null,
      se: which === 'se' ? SE : null,
    });
    s[which].read = keys(...travel);
    const frame = (await s.r.answer('')) as { keys: { pct: number }[] };
    expect(frame.keys.map((k) => k.pct)).toEqual(pct);
  });

  it('reports raw readings, pressed flags and side buttons, and tolerates missing fields', async () => {
    const { r, se } = setup({ v3: null, v2: null });
    se.read = {
      hallKeys: [{ rawAdc: 2048, pressPercentage: 180, isPressed: true }, {}],
      sideButtons: [true, false, true],
    };
    expect(await r.answer('')).toEqual({
      ts: TS,
      product: 'v2-se-gen2',
      keys: [
        { adc: 2048, pct: 90, pressed: true },
        { adc: 0, pct: 0, pressed: false },
      ],
      side: [true, false, true],
    });
  });

  it('the product falls back to the provider key when the list does not know the device', async () => {
    const { r } = setup({ v3: null, v2: { stableId: V2.stableId, product: null, label: null } });
    expect(await r.answer('')).toMatchObject({ product: 'kivo-v2' });
  });

  it('comes from the selected keypad, else the first usable one (V3, V2, V2 SE)', async () => {
    const { r, v3, v2 } = setup();
    expect(await r.answer('')).toMatchObject({ product: 'v3' });
    await r.answer(JSON.stringify({ cmd: 'select', id: SE.stableId }));
    expect(await r.answer('')).toMatchObject({ product: 'v2-se-gen2' });
    // The selected keypad went away: the first usable one answers, the selection stays.
    const { r: r2, se: se2 } = setup({ v3: null });
    await r2.answer(JSON.stringify({ cmd: 'select', id: SE.stableId }));
    se2.dev = null;
    expect(await r2.answer('')).toMatchObject({ product: 'v2' });
    expect(r2.selected).toBe(SE.stableId);
    expect(v3.readDebug).toHaveBeenCalledWith(FRAME_READ_TIMEOUT_MS);
    expect(v2.readDebug).not.toHaveBeenCalled();
  });

  it('answers no_frame when no keypad is usable', async () => {
    const { r } = setup({ v3: null, v2: null, se: null });
    expect(await r.answer('')).toEqual({ error: 'no_frame' });
    expect(await r.answer('{"cmd":"list"}')).toEqual({ devices: [], selected: null });
  });

  it.each([
    ['a device error is recorded', 'HID write failed: device gone', 'HID write failed: device gone'],
    ['a time-out is not', 'GetDebug timeout 50ms', null],
    ['a cancellation is not', 'Operation Cancelled', null],
    ['an abort is not', 'AbortError', null],
    ['超时 is not', '读取超时', null],
    ['取消 is not', '已取消', null],
  ])('a failed read answers no_frame: %s', async (_name, message, recorded) => {
    const { r, v3 } = setup();
    v3.read = new Error(message);
    expect(await r.answer('')).toEqual({ error: 'no_frame' });
    expect(r.lastError).toBe(recorded);
    expect(r.frames).toBe(0);
    v3.read = keys(1);
    await r.answer('');
    expect(r.frames).toBe(1);
    expect(r.lastError).toBeNull();
  });

  it('concurrent frame requests share one snapshot read', async () => {
    const { r, v3 } = setup();
    let release: (s: DebugSnapshot) => void = () => undefined;
    v3.readDebug.mockImplementationOnce(() => new Promise<DebugSnapshot>((res) => (release = res)));
    const answers = Promise.all([r.answer(''), r.answer('x'), r.answer('{}')]);
    release(keys(154));
    const frames = (await answers) as { keys: { pct: number }[] }[];
    expect(frames.map((f) => f.keys[0]?.pct)).toEqual([77, 77, 77]);
    expect(v3.readDebug).toHaveBeenCalledTimes(1);
    expect(r.frames).toBe(3);
    // The next request reads again.
    await r.answer('');
    expect(v3.readDebug).toHaveBeenCalledTimes(2);
  });
});

import { describe, expect, it } from 'vitest';
import type { LayerConfig } from '@/config/types';
import {
  bottomZoneToTrigger,
  clampDisplayTimeout,
  clampSleepTimeout,
  hysteresisToLevel,
  levelToHysteresis,
  nearestReleasePreset,
  presetToTicks,
  ticksToMsText,
  triggerToBottomZone,
} from './device-settings';
import { normaliseInstruction, normaliseInstructions, pcDelayInstruction, pcDelayMs, OP } from './macro-instructions';
import { badValuesDetail, groupMiddles, middlePointFileName, parseMiddlePointFile } from './middle-points';
import { monitorLabels, travelPercent } from './monitor';

const I = (op: number, arg1 = 0, arg2 = 0) => ({ op, arg1, arg2 });

describe('instruction normaliser', () => {
  it.each([
    // [raw, target, result]
    [I(OP.TAP, 1, 4), 'onboard', I(OP.TAP, 1, 4)],
    [I(OP.TAP, 2, 1), 'onboard', 'bad-kind'],
    [I(OP.TAP, 2, 1), 'pc', I(OP.TAP, 2, 1)],
    [I(OP.PRESS, 3, 1), 'pc', 'bad-kind'],
    [I(OP.PRESS, 1, 168), 'pc', 'unsendable-code'],
    [I(OP.PRESS, 1, 223), 'onboard', 'unsendable-code'],
    [I(OP.PRESS, 1, 224), 'pc', I(OP.PRESS, 1, 224)],
    [I(OP.PRESS, 1, 232), 'pc', 'unsendable-code'],
    [I(OP.RELEASE, 2, 0), 'pc', 'unsendable-code'],
    [I(OP.RELEASE, 5, 17), 'pc', 'unsendable-code'],
    [I(OP.TAP, 4, 255), 'pc', I(OP.TAP, 4, 255)],
    [{ op: 8, arg1: 0, arg2: 0 }, 'pc', 'unknown-op'],
    [{ op: 'x' }, 'onboard', 'unknown-op'],
    [{ op: 1.5 }, 'pc', 'unknown-op'],
    [7, 'pc', 'bad-arg'],
    [I(OP.DELAY, 0, 0), 'onboard', 'bad-arg'],
    [I(OP.DELAY, 9, 3), 'onboard', I(OP.DELAY, 9, 0)],
    [I(OP.DELAY, 0, 0), 'pc', I(OP.DELAY, 0, 0)],
    [I(OP.REPEAT_START, 0), 'onboard', 'bad-arg'],
    [I(OP.REPEAT_START, 0, 9), 'pc', I(OP.REPEAT_START, 0, 0)],
    [I(OP.END, 5, 6), 'onboard', I(OP.END)],
    // File arguments that are not bytes read as 0 (then checked).
    [{ op: '5', arg1: '12', arg2: 900 }, 'pc', I(OP.DELAY, 12, 0)],
    [{ op: 4, arg1: 1, arg2: -3 }, 'pc', I(OP.TAP, 1, 0)],
  ] as const)('%j for %s → %j', (raw, target, want) => {
    const r = normaliseInstruction(raw, target);
    if (typeof want === 'string') expect(r).toEqual({ ok: false, error: want });
    else expect(r).toEqual({ ok: true, instruction: want });
  });

  const tapA = I(OP.TAP, 1, 4);
  it.each([
    ['empty stays empty', [], 'onboard', 0],
    ['END appended', [tapA], 'onboard', 2],
    ['existing END kept', [tapA, I(OP.END)], 'onboard', 2],
    ['63 + END fits', Array(63).fill(tapA), 'onboard', 64],
    ['64 ending in END kept', [...Array(63).fill(tapA), I(OP.END)], 'onboard', 64],
    ['64 ending in TAP refused', Array(64).fill(tapA), 'onboard', 'full-without-end'],
    ['65 refused', Array(65).fill(tapA), 'onboard', 'too-long'],
    ['PC lists have no limit and no END', Array(200).fill(tapA), 'pc', 200],
    ['not a list', { op: 1 }, 'pc', 'not-a-list'],
  ])('%s', (_n, list, target, want) => {
    const r = normaliseInstructions(list, target as 'onboard' | 'pc');
    if (typeof want === 'string') expect(r).toMatchObject({ ok: false, error: want });
    else expect(r.ok && r.instructions.length).toBe(want);
  });

  it('names the first bad instruction', () => {
    expect(normaliseInstructions([I(OP.TAP, 1, 4), I(9), I(OP.TAP, 9, 9)], 'pc')).toEqual({
      ok: false,
      error: 'unknown-op',
      at: 1,
    });
  });

  it.each([
    [10000, 0x10, 0x27],
    [0, 0, 0],
    [65535, 255, 255],
    [70000, 255, 255],
  ])('PC delay %i ms is stored as %i,%i', (ms, lo, hi) => {
    const ins = pcDelayInstruction(ms);
    expect(ins).toEqual(I(OP.DELAY, lo, hi));
    expect(pcDelayMs(ins)).toBe(Math.max(1, Math.min(ms, 65535)));
  });
});

describe('advanced settings', () => {
  it.each([
    [0, '0ms'],
    [6, '0.50ms'],
    [1, '0.08ms'],
    [12, '1.0ms'],
    [30, '2.5ms'],
    [119, '9.9ms'],
    [120, '10ms'],
    [192, '16ms'],
    [65535, '5461ms'],
  ])('%i ticks ≈ %s', (ticks, text) => expect(ticksToMsText(ticks)).toBe(text));

  it.each([
    [0, 0],
    [11, 0],
    [13, 2],
    [24, 2],
    [60, 4],
    [100, 8],
    [500, 16],
  ])('release time of %i ticks shows as preset %i ms', (ticks, ms) => expect(nearestReleasePreset(ticks)).toBe(ms));

  it('presets store as twelve ticks per ms', () => {
    expect([0, 2, 4, 8, 16].map(presetToTicks)).toEqual([0, 24, 48, 96, 192]);
  });

  it.each([
    [2, 98],
    [10, 90],
    [1, 98],
    [15, 90],
    [4.6, 95],
  ])('bottom dead zone %s %% stores key-proof trigger %i', (pct, stored) => {
    expect(bottomZoneToTrigger(pct)).toBe(stored);
    expect(triggerToBottomZone(stored)).toBe(Math.min(10, Math.max(2, Math.round(pct))));
  });

  it.each([
    [2, 1],
    [4, 2],
    [6, 3],
    [8, 4],
    [10, 5],
  ])('hysteresis %i is level %i', (stored, level) => {
    expect(hysteresisToLevel(stored)).toBe(level);
    expect(levelToHysteresis(level)).toBe(stored);
  });

  it('hysteresis levels are held within 1..5', () => {
    expect([0, 99].map(hysteresisToLevel)).toEqual([1, 5]);
    expect([0, 9].map(levelToHysteresis)).toEqual([2, 10]);
  });

  it.each([
    // [seconds, advanced, sleep, display]
    [5, false, 30, 30],
    [5, true, 10, 10],
    [0, false, 0, 30],
    [0, true, 0, 10],
    [-4, true, 0, 10],
    [45, false, 45, 45],
    [70000, false, 65535, 65535],
  ])('time-out %i s (advanced %s): sleep %i, display %i', (s, adv, sleep, display) => {
    expect(clampSleepTimeout(s, adv)).toBe(sleep);
    expect(clampDisplayTimeout(s, adv)).toBe(display);
  });
});

function layer(rt: { rtCurve?: number; rtCurveRef?: number }[], pool: number[][] = []): LayerConfig {
  return {
    keyRtConfigs: rt.map((r) => ({
      pressPercentage: 0,
      releasePercentage: 0,
      deadZone: 0,
      releaseDeadZone: 0,
      rtEnabled: false,
      baseCurve: 10,
      rtCurve: r.rtCurve ?? 10,
      axisCurve: 10,
      baseCurveRef: 0,
      rtCurveRef: r.rtCurveRef ?? 0,
      axisCurveRef: 0,
    })),
    keymaps: [],
    curvePool: pool,
    socdPairs: [],
    socdPairCount: 0,
  };
}

describe('monitor travel labels', () => {
  // Key 0 linear (10), key 1 gamma 0 (linear), key 2 gamma 2.0, key 3 a pool curve that is flat at 100.
  const l = layer(
    [{}, { rtCurve: 0 }, { rtCurve: 20 }, { rtCurveRef: 1 }, { rtCurve: 10, rtCurveRef: 0 }],
    [[100, 100]],
  );

  it.each([
    [0, 150, 75],
    [1, 150, 75],
    [0, 1, 0],
    [0, 200, 100],
    [0, 255, 100],
    [2, 100, 25],
    [2, 150, 56],
    [3, 20, 10],
    [3, 180, 90],
  ])('key %i at %i shows %i%%', (key, travel, pct) => expect(travelPercent(l, key, travel)).toBe(pct));

  it('a missing layer or key reads as linear', () => {
    expect(travelPercent(null, 0, 150)).toBe(75);
    expect(travelPercent(l, 40, 150)).toBe(75);
  });

  it.each([
    ['plain', { advanced: false, hasExtreme: true, hasRt: true }, { rtInternal: true }, '50%', null],
    ['released RT state', { advanced: true, hasExtreme: true, hasRt: true }, { rtInternal: true }, '50% ↓', 'e7 i1'],
    [
      'pressed RT',
      { advanced: true, hasExtreme: true, hasRt: true },
      { rtInternal: true, isPressed: true },
      '50%',
      'e7 i1',
    ],
    ['extreme only', { advanced: true, hasExtreme: true, hasRt: false }, { rtInternal: true }, '50%', 'e7'],
    ['raw ADC', { advanced: true, hasExtreme: false, hasRt: false }, {}, '50%', 'ADC2048'],
  ])('%s', (_n, opts, extra, label, sub) => {
    const snap = { pressPercentage: 100, rawAdc: 2048, extreme: 7, ...extra };
    expect(monitorLabels(l, 0, snap, opts)).toEqual({ label, sub });
  });
});

describe('middle-point file', () => {
  const file = (o: Record<string, unknown>) =>
    JSON.stringify({ schemaVersion: 1, productKey: 'v3', keyCount: 7, middles: Array(7).fill(4096), ...o });

  it('two values over seven keys make two groups', () => {
    const r = parseMiddlePointFile(file({ middles: [4096, 4100, 4100, 4096, 4100, 4100, 4100] }), 7);
    expect(r).toEqual({
      ok: true,
      total: 7,
      groups: [
        { value: 4096, keys: [0, 3] },
        { value: 4100, keys: [1, 2, 4, 5, 6] },
      ],
    });
  });

  it.each([
    ['{', 'json'],
    [file({ schemaVersion: 2 }), 'format'],
    [file({ productKey: 'orlo' }), 'format'],
    [file({ middles: [1, 2] }), 'key-count'],
    [file({ middles: [0, 65535, 65536, -1, 'x', null, 3] }), 'values'],
  ])('refuses %s (%s)', (text, kind) => {
    const r = parseMiddlePointFile(text, 7);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error.kind).toBe(kind);
  });

  it('lists the first three bad values, then how many', () => {
    const r = parseMiddlePointFile(file({ middles: [0, 65536, -1, 'x', null, 3, 9] }), 7);
    if (r.ok || r.error.kind !== 'values') throw new Error('expected a values error');
    expect(badValuesDetail(r.error.bad, (n) => ` 等 ${n} 个`)).toBe('K2=65536, K3=-1, K4=x 等 4 个');
    expect(badValuesDetail(r.error.bad.slice(0, 2), () => '!')).toBe('K2=65536, K3=-1');
  });

  it('groups keep first-appearance order', () => {
    expect(groupMiddles([3, 1, 3, 2])).toEqual([
      { value: 3, keys: [0, 2] },
      { value: 1, keys: [1] },
      { value: 2, keys: [3] },
    ]);
  });

  it('file name takes the ISO time with : and . replaced, 19 characters', () => {
    expect(middlePointFileName(new Date('2026-12-15T11:05:09.123Z'))).toBe('v3-midpoints-2026-12-15T11-05-09.json');
  });
});

import { describe, expect, it } from 'vitest';
import { OP } from './macro-instructions';
import { MacroRecorder } from './macro-recorder';
import { exportDeviceMacros, parseDeviceMacros } from './onboard-macro-file';

const I = (op: number, arg1 = 0, arg2 = 0) => ({ op, arg1, arg2 });
const file = (macros: unknown, format = 'veltrix-device-macros') =>
  JSON.stringify({ format, version: 1, exportedAt: 'x', slotCount: 8, macros });

describe('on-board macro file', () => {
  it('exports the non-empty slots by index and reads them back', () => {
    const text = exportDeviceMacros(
      { 5: [I(OP.TAP, 1, 5), I(OP.END)], 1: [I(OP.TAP, 1, 4), I(OP.END)], 2: [] },
      new Date(0),
    );
    const doc = JSON.parse(text ?? '') as Record<string, unknown>;
    expect(doc).toMatchObject({
      format: 'veltrix-device-macros',
      version: 1,
      slotCount: 8,
      exportedAt: '1970-01-01T00:00:00.000Z',
    });
    expect((doc.macros as { index: number }[]).map((m) => m.index)).toEqual([1, 5]);
    expect(text).toContain('\n  "format"');
    expect(parseDeviceMacros(text ?? '')).toEqual({
      ok: true,
      slots: [
        { index: 1, instructions: [I(OP.TAP, 1, 4), I(OP.END)] },
        { index: 5, instructions: [I(OP.TAP, 1, 5), I(OP.END)] },
      ],
    });
  });

  it('exports nothing when every slot is empty', () => {
    expect(exportDeviceMacros({ 0: [], 3: [] }, new Date())).toBeNull();
  });

  it.each([
    ['not JSON', '{', { ok: false, error: 'not-a-file' }],
    ['another format', file([{ index: 0, instructions: [] }], 'veltrix-pc-macros'), { ok: false, error: 'not-a-file' }],
    ['no list', JSON.stringify({ format: 'veltrix-device-macros' }), { ok: false, error: 'not-a-file' }],
    [
      'only indexes outside 0..7',
      file([{ index: 8, instructions: [I(OP.TAP, 1, 4)] }, { index: -1 }, { index: 1.5 }]),
      { ok: false, error: 'no-slots' },
    ],
    [
      'an unknown operation',
      file([{ index: 0, instructions: [I(9)] }]),
      { ok: false, error: 'bad-slot', index: 0, cause: 'unknown-op', at: 0 },
    ],
    [
      'a mouse code',
      file([{ index: 2, instructions: [I(OP.TAP, 2, 1)] }]),
      { ok: false, error: 'bad-slot', index: 2, cause: 'bad-kind', at: 0 },
    ],
    [
      'a full slot without END',
      file([{ index: 3, instructions: Array(64).fill(I(OP.TAP, 1, 4)) }]),
      { ok: false, error: 'bad-slot', index: 3, cause: 'full-without-end' },
    ],
  ])('refuses %s', (_n, text, want) => {
    expect(parseDeviceMacros(text)).toEqual(want);
  });

  it('keeps good slots beside out-of-range ones and appends END', () => {
    expect(
      parseDeviceMacros(
        file([
          { index: 9, instructions: [] },
          { index: 7, instructions: [I(OP.DELAY, 20)] },
        ]),
      ),
    ).toEqual({
      ok: true,
      slots: [{ index: 7, instructions: [I(OP.DELAY, 20), I(OP.END)] }],
    });
  });
});

describe('macro recorder', () => {
  type Ev = [code: string, down: boolean, at: number, repeat?: boolean];
  const record = (target: 'onboard' | 'pc', room: number, events: Ev[]) => {
    const r = new MacroRecorder(target, room);
    const kept = events.map(([code, down, at, repeat]) => r.key(code, down, repeat ?? false, at));
    return { kept, list: r.finish(), full: r.isFull };
  };

  it.each<[string, 'onboard' | 'pc', Ev[], ReturnType<typeof I>[]]>([
    [
      'press, gap, release',
      'onboard',
      [
        ['KeyA', true, 100],
        ['KeyA', false, 150],
      ],
      [I(1, 1, 4), I(5, 50), I(2, 1, 4)],
    ],
    [
      'a modifier with a key',
      'pc',
      [
        ['ShiftLeft', true, 0],
        ['KeyB', true, 0],
        ['KeyB', false, 0],
        ['ShiftLeft', false, 0],
      ],
      [I(1, 1, 225), I(1, 1, 5), I(2, 1, 5), I(2, 1, 225)],
    ],
    [
      'auto-repeat ignored',
      'onboard',
      [
        ['KeyA', true, 0],
        ['KeyA', true, 30, true],
        ['KeyA', false, 40],
      ],
      [I(1, 1, 4), I(5, 40), I(2, 1, 4)],
    ],
    [
      'on-board gaps cap at 255 ms',
      'onboard',
      [
        ['KeyA', true, 0],
        ['KeyA', false, 5000],
      ],
      [I(1, 1, 4), I(5, 255), I(2, 1, 4)],
    ],
    [
      'PC gaps in 16 bits',
      'pc',
      [
        ['KeyA', true, 0],
        ['KeyA', false, 10000],
      ],
      [I(1, 1, 4), I(5, 0x10, 0x27), I(2, 1, 4)],
    ],
    [
      'keys without a usage and releases of earlier presses ignored',
      'pc',
      [
        ['MediaPlayPause', true, 0],
        ['KeyC', false, 5],
      ],
      [],
    ],
    ['a key still held is released at the end', 'pc', [['Digit1', true, 0]], [I(1, 1, 30), I(2, 1, 30)]],
  ])('%s', (_n, target, events, want) => {
    expect(record(target, Infinity, events).list).toEqual(want);
  });

  it('stops when the next press and its release would not fit', () => {
    // Room 4: A down, A up fit (2), then B down needs delay + press + its release = 3 > 2 left.
    const out = record('onboard', 4, [
      ['KeyA', true, 0],
      ['KeyA', false, 0],
      ['KeyB', true, 10],
      ['KeyB', false, 20],
    ]);
    expect(out.kept).toEqual([true, true, false, false]);
    expect(out.full).toBe(true);
    expect(out.list).toEqual([I(1, 1, 4), I(2, 1, 4)]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OP, type MacroInstruction } from './macro-instructions';
import { HostReports, PcMacroRunner, hostEventId, runPcMacro, type InjectKind } from './pc-macro-executor';

const I = (op: number, arg1 = 0, arg2 = 0): MacroInstruction => ({ op, arg1, arg2 });
const tap = (kind: number, code: number) => I(OP.TAP, kind, code);

interface Sent {
  kind: InjectKind;
  bytes: number[];
  at: number;
}

function recorder(failOn?: (n: number) => boolean) {
  const sent: Sent[] = [];
  const inject = vi.fn(async (kind: InjectKind, report: Uint8Array) => {
    if (failOn?.(inject.mock.calls.length - 1)) throw new Error('inject failed');
    sent.push({ kind, bytes: [...report], at: Date.now() });
  });
  return { sent, inject };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

async function run(list: MacroInstruction[], extra: { signal?: AbortSignal; failOn?: (n: number) => boolean } = {}) {
  const rec = recorder(extra.failOn);
  const p = runPcMacro(list, {
    inject: rec.inject,
    reports: new HostReports(),
    ...(extra.signal ? { signal: extra.signal } : {}),
  });
  await vi.runAllTimersAsync();
  return { ...rec, result: await p };
}

describe('report layouts and kind mapping', () => {
  it.each([
    // [name, instruction, inject kind, report length, bytes set while pressed]
    ['keyboard A', tap(1, 4), 1, 23, { 2: 0x10 }],
    ['keyboard usage 167', tap(1, 167), 1, 23, { 22: 0x80 }],
    ['left shift is modifier bit 1', tap(1, 225), 1, 23, { 0: 0x02 }],
    ['right gui is modifier bit 7', tap(1, 231), 1, 23, { 0: 0x80 }],
    ['mouse left → bit 0', tap(2, 1), 2, 4, { 0: 0x01 }],
    ['mouse right → bit 1', tap(2, 2), 2, 4, { 0: 0x02 }],
    ['mouse middle → bit 2', tap(2, 3), 2, 4, { 0: 0x04 }],
    ['consumer kind 4 → inject 3, usage little-endian', tap(4, 0xe9), 3, 4, { 0: 0xe9 }],
    ['gamepad kind 5 → inject 4, button 1 → bit 0', tap(5, 1), 4, 8, { 0: 0x01 }],
    ['gamepad button 16 → bit 15', tap(5, 16), 4, 8, { 1: 0x80 }],
  ] as const)('%s', async (_n, ins, kind, length, set) => {
    const { sent, result } = await run([ins, I(OP.END)]);
    expect(result.end).toBe('end');
    expect(sent).toHaveLength(2);
    const want = Array(length).fill(0);
    for (const [i, v] of Object.entries(set)) want[Number(i)] = v;
    expect(sent[0]).toMatchObject({ kind, bytes: want });
    expect(sent[1]).toMatchObject({ kind, bytes: Array(length).fill(0) });
    expect((sent[1]?.at ?? NaN) - (sent[0]?.at ?? NaN)).toBe(8);
  });

  it('press and release keep the state of their kind across instructions', async () => {
    const { sent } = await run([I(OP.PRESS, 1, 224), I(OP.PRESS, 1, 4), I(OP.RELEASE, 1, 224), I(OP.RELEASE, 1, 4)]);
    expect(sent.map((s) => [s.bytes[0], s.bytes[2]])).toEqual([
      [0x01, 0],
      [0x01, 0x10],
      [0, 0x10],
      [0, 0],
    ]);
  });

  it('release-all sends all four reports empty', async () => {
    const { sent } = await run([I(OP.PRESS, 2, 1), I(OP.RELEASE_ALL), I(OP.END)]);
    expect(sent.slice(1).map((s) => [s.kind, s.bytes.every((b) => b === 0)])).toEqual([
      [1, true],
      [2, true],
      [3, true],
      [4, true],
    ]);
  });
});

describe('delays', () => {
  it.each([
    [0x10, 0x27, 10000],
    [5, 0, 5],
    [0, 1, 256],
    [0, 0, 1],
  ])('DELAY %i,%i waits %i ms', async (lo, hi, ms) => {
    const { sent } = await run([I(OP.PRESS, 1, 4), I(OP.DELAY, lo, hi), I(OP.RELEASE, 1, 4)]);
    expect((sent[1]?.at ?? NaN) - (sent[0]?.at ?? NaN)).toBe(ms);
  });
});

describe('repeats', () => {
  const count = (sent: Sent[]) => sent.filter((s) => s.bytes[2] === 0x10).length;

  it.each([
    ['three passes', [I(OP.REPEAT_START, 3), tap(1, 4), I(OP.REPEAT_END)], 3],
    ['0 counts as 1', [I(OP.REPEAT_START, 0), tap(1, 4), I(OP.REPEAT_END)], 1],
    ['nested 2×3', [I(OP.REPEAT_START, 2), I(OP.REPEAT_START, 3), tap(1, 4), I(OP.REPEAT_END), I(OP.REPEAT_END)], 6],
    ['stray REPEAT_END is ignored', [tap(1, 4), I(OP.REPEAT_END), tap(1, 4)], 2],
    [
      // Five deep: the innermost loop's repetition is skipped, its body runs once per outer pass.
      'fifth level runs once',
      [...Array(5).fill(I(OP.REPEAT_START, 2)), tap(1, 4), ...Array(5).fill(I(OP.REPEAT_END))],
      16,
    ],
    [
      'body after a skipped loop still repeats at level four',
      [
        ...Array(4).fill(I(OP.REPEAT_START, 1)),
        I(OP.REPEAT_START, 9),
        I(OP.REPEAT_END),
        I(OP.REPEAT_START, 1),
        I(OP.REPEAT_END),
        tap(1, 4),
        I(OP.REPEAT_END),
        ...Array(3).fill(I(OP.REPEAT_END)),
      ],
      1,
    ],
  ])('%s', async (_n, list, taps) => {
    const { sent, result } = await run(list as MacroInstruction[]);
    expect(result.end).toBe('finished');
    expect(count(sent)).toBe(taps);
  });

  it('stops after 100 000 instructions and releases what it holds', async () => {
    const list = [I(OP.PRESS, 2, 1), ...Array(3).fill(I(OP.REPEAT_START, 255)), ...Array(3).fill(I(OP.REPEAT_END))];
    const { sent, result } = await run(list);
    expect(result).toMatchObject({ end: 'limit', executed: 100_000 });
    expect(sent.at(-3)).toMatchObject({ kind: 2, bytes: [0, 0, 0, 0] });
    expect(sent.slice(-4).map((s) => s.kind)).toEqual([1, 2, 3, 4]);
  });
});

describe('ending releases what was pressed', () => {
  it('an abort mid-delay releases all four kinds', async () => {
    const ctl = new AbortController();
    const rec = recorder();
    const p = runPcMacro([I(OP.PRESS, 1, 4), I(OP.PRESS, 5, 3), I(OP.DELAY, 0x10, 0x27), I(OP.RELEASE_ALL)], {
      inject: rec.inject,
      reports: new HostReports(),
      signal: ctl.signal,
    });
    await vi.advanceTimersByTimeAsync(100);
    ctl.abort();
    await vi.runAllTimersAsync();
    expect((await p).end).toBe('aborted');
    expect(Date.now()).toBeLessThan(1000);
    expect(rec.sent.slice(2).map((s) => [s.kind, s.bytes.every((b) => b === 0)])).toEqual([
      [1, true],
      [2, true],
      [3, true],
      [4, true],
    ]);
  });

  it('a failure half-way releases and reports the error', async () => {
    // Second send fails: the key pressed by the first is still released afterwards.
    const { sent, result } = await run([I(OP.PRESS, 1, 4), I(OP.PRESS, 1, 5), I(OP.END)], { failOn: (n) => n === 1 });
    expect(result).toMatchObject({ end: 'error', error: 'inject failed' });
    expect(sent[0]?.bytes[2]).toBe(0x10);
    expect(sent.slice(1).map((s) => s.kind)).toEqual([1, 2, 3, 4]);
    expect(sent.slice(1).every((s) => s.bytes.every((b) => b === 0))).toBe(true);
  });

  it.each([
    ['keyboard usage 168', tap(1, 168)],
    ['keyboard usage 232', tap(1, 232)],
    ['mouse code 4', tap(2, 4)],
    ['gamepad button 17', tap(5, 17)],
    ['kind 3', tap(3, 1)],
  ])('refuses an unsendable %s without sending it', async (_n, ins) => {
    const { sent, result } = await run([I(OP.PRESS, 1, 4), ins]);
    expect(result.end).toBe('error');
    expect(sent.map((s) => s.kind)).toEqual([1, 1, 2, 3, 4]);
  });

  it('a normal END with nothing held sends no extra reports', async () => {
    const { sent } = await run([tap(1, 4), I(OP.END), tap(1, 5)]);
    expect(sent).toHaveLength(2);
  });
});

describe('concurrent runs', () => {
  it('each releases only what it pressed', async () => {
    const rec = recorder();
    const reports = new HostReports();
    const a = runPcMacro([I(OP.PRESS, 1, 4), I(OP.DELAY, 100, 0)], { inject: rec.inject, reports });
    const b = runPcMacro([I(OP.PRESS, 1, 5), I(OP.DELAY, 200, 0)], { inject: rec.inject, reports });
    await vi.advanceTimersByTimeAsync(150);
    // A ended holding "A": its release keeps B's "B" (bit 0 of byte 2) down.
    const kb = rec.sent.filter((s) => s.kind === 1).map((s) => s.bytes[2]);
    expect(kb).toEqual([0x10, 0x30, 0x20]);
    await vi.runAllTimersAsync();
    await Promise.all([a, b]);
    expect(rec.sent.filter((s) => s.kind === 1).at(-1)?.bytes[2]).toBe(0);
  });

  it('the runner starts one run per event id and aborts on request', async () => {
    const rec = recorder();
    const ends: [number, string][] = [];
    const runner = new PcMacroRunner(rec.inject, (id, r) => ends.push([id, r.end]));
    const m = { eventId: 7, instructions: [I(OP.PRESS, 1, 4), I(OP.DELAY, 0, 4)] };
    const first = runner.start(m);
    expect(first).not.toBeNull();
    expect(runner.start(m)).toBeNull();
    expect(runner.start({ eventId: 8, instructions: [tap(1, 5)] })).not.toBeNull();
    await vi.advanceTimersByTimeAsync(50);
    runner.abortAll();
    await vi.runAllTimersAsync();
    expect(ends).toEqual([
      [8, 'finished'],
      [7, 'aborted'],
    ]);
    expect(runner.isRunning(7)).toBe(false);
  });
});

it.each([
  [[0, 0, 0], null],
  [[1, 2, 3, 42, 9], 42],
])('host event %j names event id %j', (bytes, id) => {
  expect(hostEventId(Uint8Array.from(bytes))).toBe(id);
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PacedPoller } from './paced-poller';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

const clock = {
  setTimeout: (cb: () => void, ms: number) => setTimeout(cb, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

/** A device read that answers after `answerMs` with a running count, or fails when told to. */
function device(answerMs: number) {
  const calls: { at: number; timeoutMs: number }[] = [];
  let outstanding = 0;
  let maxOutstanding = 0;
  let fail = false;
  const read = vi.fn((timeoutMs: number) => {
    calls.push({ at: Date.now(), timeoutMs });
    outstanding++;
    maxOutstanding = Math.max(maxOutstanding, outstanding);
    const n = calls.length;
    return new Promise<number>((resolve, reject) =>
      setTimeout(() => {
        outstanding--;
        if (fail) reject(new Error('GetDebug timeout 200ms'));
        else resolve(n);
      }, answerMs),
    );
  });
  return {
    read,
    calls,
    get maxOutstanding() {
      return maxOutstanding;
    },
    setFail(v: boolean) {
      fail = v;
    },
  };
}

describe('paced poller', () => {
  it('reads one at a time, each the interval after the last answer, passing its own limit', async () => {
    const d = device(40);
    const p = new PacedPoller(d.read, { timeoutMs: 200, isFocused: () => true, clock });
    const seen: number[] = [];
    p.subscribe({ intervalMs: 50, needsFocus: true, onData: (n) => seen.push(n) });
    await vi.advanceTimersByTimeAsync(390);
    // Starts at 0, answers at 40, next at 90, 180, 270, 360.
    expect(d.calls.map((c) => c.at)).toEqual([0, 90, 180, 270, 360]);
    expect(d.calls.every((c) => c.timeoutMs === 200)).toBe(true);
    expect(d.maxOutstanding).toBe(1);
    expect(seen).toEqual([1, 2, 3, 4]);
    expect(p.stats()).toMatchObject({ frames: 4, lastMs: 40, maxMs: 40, polling: true });
  });

  it('one read feeds every consumer, paced by the fastest', async () => {
    const d = device(10);
    const p = new PacedPoller(d.read, { timeoutMs: 200, isFocused: () => true, clock });
    const a: number[] = [];
    const b: number[] = [];
    p.subscribe({ intervalMs: 50, needsFocus: true, onData: (n) => a.push(n) });
    const stopB = p.subscribe({ intervalMs: 33, needsFocus: false, onData: (n) => b.push(n) });
    await vi.advanceTimersByTimeAsync(200);
    expect(a).toEqual(b);
    expect(d.calls.map((c) => c.at)).toEqual([0, 43, 86, 129, 172]);
    stopB();
    await vi.advanceTimersByTimeAsync(200);
    expect(d.calls.at(-1)?.at).toBeGreaterThan(300);
    // The read already paced at 33 ms goes out; after it the pace is the view's 50 ms.
    expect(d.calls.slice(-2).map((c) => c.at)).toEqual([335, 395]);
  });

  it('unfocused: views stop reading, the key-state feed keeps going', async () => {
    let focused = false;
    const d = device(5);
    const p = new PacedPoller(d.read, { timeoutMs: 200, isFocused: () => focused, clock });
    const view: number[] = [];
    const scripts: number[] = [];
    const stopView = p.subscribe({ intervalMs: 50, needsFocus: true, onData: (n) => view.push(n) });
    await vi.advanceTimersByTimeAsync(200);
    expect(d.calls).toHaveLength(0);
    focused = true;
    await vi.advanceTimersByTimeAsync(60);
    expect(d.calls).toHaveLength(1);
    focused = false;
    const before = view.length;
    p.subscribe({ intervalMs: 33, needsFocus: false, onData: (n) => scripts.push(n) });
    await vi.advanceTimersByTimeAsync(300);
    expect(scripts.length).toBeGreaterThan(5);
    expect(view.length).toBe(before);
    stopView();
  });

  it('a failure keeps the last data and the poll, and records the error', async () => {
    const d = device(10);
    const p = new PacedPoller(d.read, { timeoutMs: 200, isFocused: () => true, clock });
    p.subscribe({ intervalMs: 20, needsFocus: true });
    await vi.advanceTimersByTimeAsync(15);
    d.setFail(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(p.latest).toBe(1);
    expect(p.stats().lastError).toBe('GetDebug timeout 200ms');
    const n = d.calls.length;
    d.setFail(false);
    await vi.advanceTimersByTimeAsync(100);
    expect(d.calls.length).toBeGreaterThan(n);
    expect(p.stats().lastError).toBeNull();
  });

  it('keeps the durations of the last 60 reads only', async () => {
    let answer = 500;
    const read = () => new Promise<number>((r) => setTimeout(() => r(0), answer));
    const p = new PacedPoller(read, { timeoutMs: 200, isFocused: () => true, clock });
    p.subscribe({ intervalMs: 1, needsFocus: true });
    await vi.advanceTimersByTimeAsync(600);
    answer = 3;
    expect(p.stats().maxMs).toBe(500);
    // The read in flight at the switch also takes 500 ms; then 60 quick ones push both out.
    await vi.advanceTimersByTimeAsync(500 + 4 * 61);
    expect(p.stats()).toMatchObject({ maxMs: 3, lastMs: 3 });
  });

  it('readNow shares the read in flight, else reads at once with its own limit; the pace resumes', async () => {
    const d = device(10);
    const p = new PacedPoller(d.read, { timeoutMs: 200, isFocused: () => true, clock });
    // Idle poller: one read now, nothing after it.
    const both = Promise.all([p.readNow(50), p.readNow(50)]);
    await vi.advanceTimersByTimeAsync(10);
    expect(await both).toEqual([1, 1]);
    expect(d.calls).toEqual([{ at: 0, timeoutMs: 50 }]);
    await vi.advanceTimersByTimeAsync(100);
    expect(d.calls).toHaveLength(1);
    // Polling at 40 ms: a request during the wait reads at once, the next poll 40 ms after it.
    p.subscribe({ intervalMs: 40, needsFocus: false });
    await vi.advanceTimersByTimeAsync(25);
    const polled = d.calls.length;
    const now = p.readNow(50);
    await vi.advanceTimersByTimeAsync(10);
    await expect(now).resolves.toBe(polled + 1);
    expect(d.calls.at(-1)).toEqual({ at: Date.now() - 10, timeoutMs: 50 });
    await vi.advanceTimersByTimeAsync(45);
    expect(d.calls.at(-1)?.at).toBe((d.calls.at(-2)?.at ?? NaN) + 10 + 40);
    // A request while a poll is outstanding gets that poll's answer; a failure rejects every caller.
    d.setFail(true);
    await vi.advanceTimersByTimeAsync(45);
    const before = d.calls.length;
    const shared = [p.readNow(50), p.readNow(50)].map((r) => r.catch((e: Error) => e.message));
    await vi.advanceTimersByTimeAsync(10);
    expect(await Promise.all(shared)).toEqual(['GetDebug timeout 200ms', 'GetDebug timeout 200ms']);
    expect(d.calls.length).toBeLessThanOrEqual(before + 1);
  });

  it('the last unsubscribe stops reading', async () => {
    const d = device(5);
    const p = new PacedPoller(d.read, { timeoutMs: 200, isFocused: () => true, clock });
    const stop = p.subscribe({ intervalMs: 20, needsFocus: false });
    await vi.advanceTimersByTimeAsync(100);
    stop();
    const n = d.calls.length;
    await vi.advanceTimersByTimeAsync(500);
    expect(d.calls.length).toBe(n);
    expect(p.stats().polling).toBe(false);
  });
});

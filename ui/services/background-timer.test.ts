import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackgroundTimer, WORKER_SOURCE, type TimerWorker } from './background-timer';

/** Runs the real worker script with its own global, talking through messages like a worker. */
function scriptWorker(): TimerWorker {
  const outside: TimerWorker = { onmessage: null, postMessage: (m) => inside.onmessage?.({ data: m }) };
  const inside: { onmessage: ((e: { data: unknown }) => void) | null; postMessage: (id: number) => void } = {
    onmessage: null,
    postMessage: (id) => outside.onmessage?.({ data: id } as MessageEvent<number>),
  };
  new Function('self', WORKER_SOURCE)(inside);
  return outside;
}

describe.each([
  ['worker script', scriptWorker],
  ['page timers', () => null],
])('background timer over %s', (_n, makeWorker) => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('fires a timeout once, repeats an interval, and stops on clear', () => {
    const t = new BackgroundTimer(makeWorker);
    const fired: string[] = [];
    t.setTimeout(() => fired.push('once'), 100);
    const every = t.setInterval(() => fired.push('tick'), 40);
    const cancelled = t.setTimeout(() => fired.push('never'), 50);
    t.clear(cancelled);
    vi.advanceTimersByTime(130);
    expect(fired).toEqual(['tick', 'tick', 'once', 'tick']);
    t.clear(every);
    vi.advanceTimersByTime(1000);
    expect(fired).toHaveLength(4);
  });
});

describe('background timer whose worker fails after it started', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** A worker that takes messages but never ticks, until it reports an error. */
  function failingWorker() {
    const w: TimerWorker & { posted: unknown[]; terminated: boolean; terminate(): void } = {
      onmessage: null,
      onerror: null,
      posted: [],
      terminated: false,
      postMessage: (m) => void w.posted.push(m),
      terminate: () => void (w.terminated = true),
    };
    return w;
  }

  it('moves running timers to page timers, keeping a timeout’s remaining time', () => {
    const worker = failingWorker();
    const t = new BackgroundTimer(() => worker);
    const fired: string[] = [];
    t.setTimeout(() => fired.push('once'), 100);
    t.setInterval(() => fired.push('tick'), 40);
    const cancelled = t.setTimeout(() => fired.push('never'), 50);
    t.clear(cancelled);
    vi.advanceTimersByTime(60);
    expect(fired).toEqual([]);
    worker.onerror?.(new ErrorEvent('error'));
    expect(worker.terminated).toBe(true);
    // At 60 ms: the interval keeps its phase (80, 120), the timeout its remaining 40 ms.
    vi.advanceTimersByTime(20);
    expect(fired).toEqual(['tick']);
    vi.advanceTimersByTime(20);
    expect(fired).toEqual(['tick', 'once']);
    vi.advanceTimersByTime(20);
    expect(fired).toEqual(['tick', 'once', 'tick']);
    vi.advanceTimersByTime(1000);
    expect(fired.filter((f) => f === 'never')).toEqual([]);
  });

  it('serves timers started after the failure from the page, and a late message from the worker is ignored', () => {
    const worker = failingWorker();
    const t = new BackgroundTimer(() => worker);
    worker.onerror?.(new ErrorEvent('error'));
    const fired: string[] = [];
    const id = t.setTimeout(() => fired.push('once'), 30);
    expect(worker.posted).toEqual([]);
    worker.onmessage?.({ data: id } as MessageEvent<number>);
    expect(fired).toEqual([]);
    vi.advanceTimersByTime(30);
    expect(fired).toEqual(['once']);
  });
});

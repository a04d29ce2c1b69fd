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

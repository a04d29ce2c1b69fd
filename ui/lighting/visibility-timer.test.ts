import { describe, expect, it } from 'vitest';
import type { EngineTimer } from './engine';
import { visibilityTimer } from './visibility-timer';

/** Records which timer got what, and fires on demand. */
function recorder(name: string, log: string[]) {
  const cbs = new Map<number, () => void>();
  let next = 100;
  const t: EngineTimer = {
    setTimeout: (cb, ms) => (log.push(`${name} timeout ${ms}`), cbs.set(next, cb), next++),
    setInterval: (cb, ms) => (log.push(`${name} interval ${ms}`), cbs.set(next, cb), next++),
    clear: (id) => void log.push(`${name} clear ${id}`),
  };
  return { t, fire: (id: number) => cbs.get(id)?.() };
}

describe('visibility timer', () => {
  it('sleeps on page timers while visible and in the worker while hidden; intervals always in the worker', () => {
    const log: string[] = [];
    let hidden = false;
    const worker = recorder('worker', log);
    const page = recorder('page', log);
    const timer = visibilityTimer(worker.t, page.t, () => hidden);
    const a = timer.setTimeout(() => log.push('a fired'), 16);
    hidden = true;
    const b = timer.setTimeout(() => log.push('b fired'), 16);
    const w = timer.setInterval(() => undefined, 2000);
    hidden = false;
    timer.setInterval(() => undefined, 2000);
    // Each clear reaches the timer that holds it, under that timer's own id.
    timer.clear(b);
    timer.clear(w);
    page.fire(100);
    // Fired: nothing left to clear.
    timer.clear(a);
    expect(log).toEqual([
      'page timeout 16',
      'worker timeout 16',
      'worker interval 2000',
      'worker interval 2000',
      'worker clear 100',
      'worker clear 101',
      'a fired',
    ]);
  });
});

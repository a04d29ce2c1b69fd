import { describe, expect, it, vi } from 'vitest';
import { promptZeroDelayTimers, withPromptTimers } from './prompt-timers';

/** A host whose own timers are only recorded, as the loader's setTimeout-based ones would be. */
function fakeHost() {
  const log: string[] = [];
  return {
    log,
    host: {
      setTimer: (id: number, ms: number) => void log.push(`set ${id} ${ms}`),
      clearTimer: (id: number) => void log.push(`clear ${id}`),
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 20));

describe('zero-delay timers of the device layer', () => {
  it('other window messages pass untouched, and ours reach no other listener', async () => {
    const { host } = fakeHost();
    const fired: number[] = [];
    promptZeroDelayTimers(host, (id) => fired.push(id));
    const seen: unknown[] = [];
    const listener = (e: MessageEvent) => seen.push(e.data);
    window.addEventListener('message', listener);
    window.postMessage('someone else', '*');
    host.setTimer(4, 0);
    await settle();
    window.removeEventListener('message', listener);
    expect(fired).toEqual([4]);
    expect(seen).toEqual(['someone else']);
  });

  it('fire later, in the order set, each once; cleared ones never', async () => {
    const { host, log } = fakeHost();
    const fired: number[] = [];
    promptZeroDelayTimers(host, (id) => fired.push(id));
    host.setTimer(1, 0);
    host.setTimer(2, 0);
    host.setTimer(3, 0);
    host.clearTimer(2);
    expect(fired).toEqual([]); // never inside the call that set them
    await settle();
    expect(fired).toEqual([1, 3]);
    expect(log).toEqual([]); // the host's own timers were not involved
  });

  it('a timer set from a firing one runs on a later turn (a chain, as multi-report answers make)', async () => {
    const { host } = fakeHost();
    const fired: number[] = [];
    promptZeroDelayTimers(host, (id) => {
      fired.push(id);
      if (id < 40) host.setTimer(id + 1, 0);
    });
    host.setTimer(1, 0);
    expect(fired).toEqual([]);
    // jsdom delivers window messages through its own timers; the bound only catches a stalled chain.
    await vi.waitFor(() => expect(fired).toHaveLength(40), { timeout: 5000 });
    expect(fired).toEqual(Array.from({ length: 40 }, (_, i) => i + 1));
  });

  it('timers with a delay and their clearing stay with the host', () => {
    const { host, log } = fakeHost();
    promptZeroDelayTimers(host, () => undefined);
    host.setTimer(7, 800);
    host.clearTimer(7);
    host.setTimer(8, 0);
    host.clearTimer(8);
    expect(log).toEqual(['set 7 800', 'clear 7']);
  });

  it('an id cleared and set again fires once', async () => {
    const { host } = fakeHost();
    const fired: number[] = [];
    promptZeroDelayTimers(host, (id) => fired.push(id));
    host.setTimer(5, 0);
    host.clearTimer(5);
    host.setTimer(5, 0);
    await settle();
    expect(fired).toEqual([5]);
  });

  it('the wrapped factory patches the host it is given and fires into the module it made', async () => {
    const { host } = fakeHost();
    const fired: number[] = [];
    const factory = (args: object) => {
      const made = { ...args, _vx_timer_fired: (id: number) => fired.push(id) };
      return Promise.resolve(made);
    };
    await withPromptTimers(factory)({ veltrixHost: host });
    host.setTimer(9, 0);
    await settle();
    expect(fired).toEqual([9]);
    // Switched off, the factory is the same function.
    expect(withPromptTimers(factory, false)).toBe(factory);
  });
});

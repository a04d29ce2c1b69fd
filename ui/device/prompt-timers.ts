// The device layer asks its host for timers, many of them with no delay (continuations between the
// reports of one answer). Browsers clamp nested zero-delay setTimeout calls (WebKit: 4 ms from the fifth
// level; Node: 1 ms), so a multi-report answer waited that long per report. Zero-delay timers go through
// a MessageChannel instead: still one task each, in the order they were set, with no clamp.

/** The host object the loader hands to the module factory (the parts used here). */
interface TimerHost {
  setTimer(id: number, ms: number): void;
  clearTimer(id: number): void;
}

interface TimerModule {
  _vx_timer_fired(id: number): void;
}

type Factory = (args: object) => Promise<unknown>;

/** Patches `host` so that timers of no delay fire from a message task; `fire` reaches the module. */
export function promptZeroDelayTimers(host: TimerHost, fire: (id: number) => void): void {
  const setTimer = host.setTimer.bind(host);
  const clearTimer = host.clearTimer.bind(host);
  const channel = new MessageChannel();
  const due: number[] = [];
  const live = new Set<number>();
  channel.port1.onmessage = () => {
    const id = due.shift();
    if (id !== undefined && live.delete(id)) fire(id);
  };
  // Under Node an open port would keep the process alive.
  (channel.port1 as { unref?: () => void }).unref?.();
  host.setTimer = (id, ms) => {
    if (ms > 0) return setTimer(id, ms);
    live.add(id);
    due.push(id);
    channel.port2.postMessage(null);
  };
  host.clearTimer = (id) => {
    if (!live.delete(id)) clearTimer(id);
  };
}

/** The module factory with its host's zero-delay timers made prompt (`enabled` false leaves it alone). */
export function withPromptTimers<F extends Factory>(factory: F, enabled = true): F {
  if (!enabled || typeof MessageChannel === 'undefined') return factory;
  return (async (args: object) => {
    const host = (args as { veltrixHost?: TimerHost }).veltrixHost;
    let module: TimerModule | null = null;
    if (host) promptZeroDelayTimers(host, (id) => (module ?? (args as TimerModule))._vx_timer_fired(id));
    const made = await factory(args);
    module = made as TimerModule;
    return made;
  }) as F;
}

// The device layer asks its host for timers, many of them with no delay (continuations between the
// reports of one answer). Browsers clamp nested zero-delay setTimeout calls (WebKit: 4 ms from the fifth
// level; Node: 1 ms), so a multi-report answer waited that long per report. Zero-delay timers are posted
// as messages instead: still one task each, in the order they were set, with no clamp. In a page the
// message goes to the window itself (WebKit routes MessageChannel ports through another process, which
// costs more than the clamp); without a window (Node) through a MessageChannel.

/** The host object the loader hands to the module factory (the parts used here). */
interface TimerHost {
  setTimer(id: number, ms: number): void;
  clearTimer(id: number): void;
}

interface TimerModule {
  _vx_timer_fired(id: number): void;
}

type Factory = (args: object) => Promise<unknown>;

/** A function that queues one task running `run`. */
function taskPoster(run: () => void): () => void {
  if (typeof window !== 'undefined' && typeof window.postMessage === 'function') {
    const token = `veltrix:zero-delay:${Math.random().toString(36).slice(2)}`;
    window.addEventListener('message', (e: MessageEvent) => {
      if (e.data !== token) return;
      e.stopImmediatePropagation();
      run();
    });
    return () => window.postMessage(token, '*');
  }
  const channel = new MessageChannel();
  channel.port1.onmessage = run;
  // Under Node an open port would keep the process alive.
  (channel.port1 as { unref?: () => void }).unref?.();
  return () => channel.port2.postMessage(null);
}

/** Patches `host` so that timers of no delay fire from a message task; `fire` reaches the module. */
export function promptZeroDelayTimers(host: TimerHost, fire: (id: number) => void): void {
  const setTimer = host.setTimer.bind(host);
  const clearTimer = host.clearTimer.bind(host);
  const due: number[] = [];
  const live = new Set<number>();
  const post = taskPoster(() => {
    const id = due.shift();
    if (id !== undefined && live.delete(id)) fire(id);
  });
  host.setTimer = (id, ms) => {
    if (ms > 0) return setTimer(id, ms);
    live.add(id);
    due.push(id);
    post();
  };
  host.clearTimer = (id) => {
    if (!live.delete(id)) clearTimer(id);
  };
}

/** The module factory with its host's zero-delay timers made prompt (`enabled` false leaves it alone). */
export function withPromptTimers<F extends Factory>(factory: F, enabled = true): F {
  if (!enabled || (typeof window === 'undefined' && typeof MessageChannel === 'undefined')) return factory;
  return (async (args: object) => {
    const host = (args as { veltrixHost?: TimerHost }).veltrixHost;
    let module: TimerModule | null = null;
    if (host) promptZeroDelayTimers(host, (id) => (module ?? (args as TimerModule))._vx_timer_fired(id));
    const made = await factory(args);
    module = made as TimerModule;
    return made;
  }) as F;
}

/** The command's short name: without "Async" and without the model word. */
export function shortCommandName(name: string): string {
  return name.replace(/Async$/, '').replace(/KivoV2SeGen2|KivoV2Se|KivoV3|KivoV2/g, '');
}

// Long transfers legitimately run for minutes; the picker waits for the user, not the device.
const NO_WATCHDOG = ['Upload', 'Reboot', 'Download', 'Erase', 'RequestDevice'];

export interface CommandQueueOptions {
  gapMs?: number;
  watchdogMs?: number;
  /** Called when a call has run for watchdogMs; returns a token handed to onRecovered. */
  onStuck?: (cmd: string, seconds: number) => number;
  onRecovered?: (token: number) => void;
  /** Calls whose duration (without the wait in the queue) is left as a performance measure
   *  "veltrix:call:<short name>": the configuration calls, few and user-driven. */
  measured?: RegExp;
}

type AnyFn = (...args: unknown[]) => unknown;

/**
 * Serialises every "...Async" device call of the page: a call waits for the previous one to
 * settle, then for the gap, then runs. Synchronous functions pass straight through so that
 * progress can be read while a long upload holds the chain.
 */
export class CommandQueue {
  private tail: Promise<void> = Promise.resolve();
  private readonly gapMs: number;
  private readonly watchdogMs: number;
  private readonly wrapped = new WeakMap<object, Map<string, unknown>>();

  constructor(private readonly options: CommandQueueOptions = {}) {
    this.gapMs = options.gapMs ?? 30;
    this.watchdogMs = options.watchdogMs ?? 8000;
  }

  run<T>(name: string, fn: () => Promise<T> | T): Promise<T> {
    const result = this.tail
      .then(() => new Promise<void>((r) => setTimeout(r, this.gapMs)))
      .then(async () => {
        const watched = !NO_WATCHDOG.some((w) => name.includes(w));
        let token: number | null = null;
        const timer = watched
          ? setTimeout(() => {
              token = this.options.onStuck?.(shortCommandName(name), Math.round(this.watchdogMs / 1000)) ?? null;
            }, this.watchdogMs)
          : undefined;
        const start = performance.now();
        try {
          return await fn();
        } finally {
          if (this.options.measured?.test(name))
            performance.measure(`veltrix:call:${shortCommandName(name)}`, { start, end: performance.now() });
          if (timer !== undefined) clearTimeout(timer);
          if (token !== null) this.options.onRecovered?.(token);
        }
      });
    this.tail = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }

  /** A view of `target` whose "...Async" functions, at any depth, run through the queue. */
  wrap<T extends object>(target: T): T {
    return new Proxy(target, {
      get: (obj, prop, receiver) => {
        const value: unknown = Reflect.get(obj, prop, receiver);
        if (typeof prop !== 'string') return value;
        let cache = this.wrapped.get(obj);
        if (!cache) {
          cache = new Map();
          this.wrapped.set(obj, cache);
        }
        if (cache.has(prop)) return cache.get(prop);
        let out: unknown = value;
        if (typeof value === 'function') {
          const fn = value as AnyFn;
          out = prop.endsWith('Async')
            ? (...args: unknown[]) => this.run(prop, () => fn.apply(obj, args))
            : (...args: unknown[]) => fn.apply(obj, args);
        } else if (value !== null && typeof value === 'object') {
          out = this.wrap(value);
        } else {
          return value;
        }
        cache.set(prop, out);
        return out;
      },
    });
  }
}

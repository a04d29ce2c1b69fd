// Single-flight pollers paced after each answer. One poller per source feeds every consumer: the
// device clears encoder detents on the read that sees them, so two pollers would steal each other's.

export const DURATION_RING = 60;
export const DEBUG_TIMEOUT_MS = 200;

export interface PollConsumer<T> {
  intervalMs: number;
  /** Views poll only while the window has focus; the scripts' key-state feed does not. */
  needsFocus: boolean;
  onData?(data: T): void;
}

export interface PollerClock {
  setTimeout(cb: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

const defaultClock: PollerClock = {
  setTimeout: (cb, ms) => setTimeout(cb, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => performance.now(),
};

export interface PollerStats {
  frames: number;
  lastMs: number | null;
  maxMs: number | null;
  lastError: string | null;
  polling: boolean;
}

export class PacedPoller<T> {
  private readonly consumers = new Set<PollConsumer<T>>();
  private readonly ring: number[] = [];
  private timer: unknown = null;
  private inFlight = false;
  private current: Promise<T> | null = null;
  private frames = 0;
  private lastError: string | null = null;
  latest: T | null = null;

  constructor(
    private readonly read: (timeoutMs: number) => Promise<T>,
    private readonly opts: {
      timeoutMs: number;
      isFocused: () => boolean;
      clock?: PollerClock;
      onChange?: () => void;
    },
  ) {}

  private get clock(): PollerClock {
    return this.opts.clock ?? defaultClock;
  }

  /** Adds a consumer; the returned function removes it (the last removal stops the poller). */
  subscribe(c: PollConsumer<T>): () => void {
    this.consumers.add(c);
    if (this.timer === null && !this.inFlight) this.tick();
    return () => {
      this.consumers.delete(c);
      if (this.consumers.size === 0 && this.timer !== null) {
        this.clock.clearTimeout(this.timer);
        this.timer = null;
      }
      this.opts.onChange?.();
    };
  }

  /** The consumers a read would serve now, and the pace they ask for. */
  private active(): { list: PollConsumer<T>[]; pace: number | null } {
    const focused = this.opts.isFocused();
    const list = [...this.consumers].filter((c) => focused || !c.needsFocus);
    const all = [...this.consumers].map((c) => c.intervalMs);
    const pace = list.length ? Math.min(...list.map((c) => c.intervalMs)) : all.length ? Math.min(...all) : null;
    return { list, pace };
  }

  private schedule(): void {
    const { pace } = this.active();
    if (pace === null) return;
    this.timer = this.clock.setTimeout(() => this.tick(), pace);
  }

  private tick(): void {
    this.timer = null;
    const { list } = this.active();
    if (list.length === 0) {
      // Nobody may read now (unfocused views only): look again at their pace.
      this.schedule();
      return;
    }
    void this.start(this.opts.timeoutMs).catch(() => undefined);
  }

  private start(timeoutMs: number): Promise<T> {
    this.inFlight = true;
    const started = this.clock.now();
    const read = this.read(timeoutMs).then(
      (data) => {
        this.latest = data;
        this.frames++;
        this.lastError = null;
        this.finish(started);
        for (const c of this.active().list) c.onData?.(data);
        return data;
      },
      (e: unknown) => {
        // The last good data stays; the poll goes on.
        this.lastError = e instanceof Error ? e.message : String(e);
        this.finish(started);
        throw e;
      },
    );
    this.current = read;
    return read;
  }

  /**
   * One answer for a caller outside the pace (the key bridge's frames): the read in flight if there
   * is one, else a read started now with `timeoutMs`; the pace resumes after it.
   */
  readNow(timeoutMs = this.opts.timeoutMs): Promise<T> {
    if (this.current) return this.current;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    return this.start(timeoutMs);
  }

  private finish(started: number): void {
    this.inFlight = false;
    this.current = null;
    this.ring.push(this.clock.now() - started);
    if (this.ring.length > DURATION_RING) this.ring.shift();
    if (this.consumers.size > 0) this.schedule();
    this.opts.onChange?.();
  }

  /** Reads once now unless a read is outstanding (after a command that changes what it shows). */
  refresh(): void {
    if (this.inFlight) return;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    if (this.consumers.size > 0) this.tick();
  }

  stats(): PollerStats {
    return {
      frames: this.frames,
      lastMs: this.ring.at(-1) ?? null,
      maxMs: this.ring.length ? Math.max(...this.ring) : null,
      lastError: this.lastError,
      polling: this.consumers.size > 0,
    };
  }
}

// Runs user scripts in a dedicated worker with a hard per-frame deadline. A frame that overruns
// ends the worker (and every script state in it); that source then stays off until it changes or
// is switched on again.
import type { LedFrameInputs } from './core';
import type { CanvasFrameInputs, FromWorker, ProbeReply, ResetReply, RunReply, ToWorker } from './protocol';

export const FRAME_DEADLINE_MS = 250;
/**
 * After the deadline the page looks once more this much later: an answer that arrived while the
 * page itself was stalled (a loaded machine) is still waiting in its queue, and is taken.
 */
export const DEADLINE_GRACE_MS = 50;
/** A worker that has not announced itself by then is taken as broken. */
export const WORKER_BOOT_LIMIT_MS = 10000;

export interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
  terminate(): void;
}

export interface DeadlineTimer {
  setTimeout(cb: () => void, ms: number): number;
  clear(id: number): void;
}

const pageTimer: DeadlineTimer = {
  setTimeout: (cb, ms) => setTimeout(cb, ms) as unknown as number,
  clear: (id) => clearTimeout(id),
};

export type RunnerStatus = RunReply['status'] | 'empty' | 'untrusted' | 'timeout' | 'stopped';

export interface RunOutcome {
  status: RunnerStatus;
  /** LED target: always n × 3 bytes; dark unless the script ran. */
  leds?: Uint8Array;
  bitmap?: ImageBitmap;
  error: string | null;
  line: number | null;
  params: RunReply['params'];
  ms: number;
}

export interface RunnerOptions {
  makeWorker: () => WorkerLike;
  /** Whether a source may run at all (the trust set). */
  isTrusted: (src: string) => boolean;
  deadlineMs?: number;
  timer?: DeadlineTimer;
  /**
   * The worker posts `ready` once it listens: frames wait for it and their deadline starts only
   * then, so that a slow start (a loaded machine) is not taken for an endless script.
   */
  announcesReady?: boolean;
}

type Pending = { resolve: (m: FromWorker | null) => void; timer: number | null; msg: ToWorker };

export class ScriptRunner {
  private worker: WorkerLike | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private chain: Promise<unknown> = Promise.resolve();
  private stoppedSrc: string | null = null;
  private ready = false;
  private bootTimer: number | null = null;
  private readonly deadlineMs: number;
  private readonly timer: DeadlineTimer;
  /** Workers ended by the deadline so far. */
  timeouts = 0;

  constructor(private readonly options: RunnerOptions) {
    this.deadlineMs = options.deadlineMs ?? FRAME_DEADLINE_MS;
    this.timer = options.timer ?? pageTimer;
  }

  /** The source the deadline stopped, until it changes or `reenable()`. */
  get stoppedSource(): string | null {
    return this.stoppedSrc;
  }

  reenable(): void {
    this.stoppedSrc = null;
  }

  /** `count` frames `stepMs` apart in one run (one deadline for all): n × 3 bytes each, in order. */
  runLeds(src: string, stateKey: string, inputs: LedFrameInputs, count = 1, stepMs = 0): Promise<RunOutcome> {
    const dark = () => new Uint8Array(inputs.n * 3 * count);
    return this.run(src, dark, { op: 'run', id: 0, stateKey, src, target: 'leds', inputs, count, stepMs });
  }

  runCanvas(src: string, stateKey: string, inputs: CanvasFrameInputs): Promise<RunOutcome> {
    return this.run(src, () => undefined, { op: 'run', id: 0, stateKey, src, target: 'canvas', inputs });
  }

  /** Clears script states (calling their `close`); null clears all. Errors of `close` come back. */
  reset(stateKey: string | null): Promise<string[]> {
    if (!this.worker) return Promise.resolve([]);
    return this.serial(async () => {
      const r = await this.request({ op: 'reset', id: 0, stateKey });
      return r && r.kind === 'reset' ? (r as ResetReply).closeErrors : [];
    });
  }

  /** What user code could reach inside the worker (for checks of the sandbox). */
  probe(): Promise<Record<string, boolean> | null> {
    return this.serial(async () => {
      const r = await this.request({ op: 'probe', id: 0 });
      return r && r.kind === 'probe' ? (r as ProbeReply).reachable : null;
    });
  }

  dispose(): void {
    this.kill();
  }

  private run(src: string, dark: () => Uint8Array | undefined, msg: ToWorker): Promise<RunOutcome> {
    const early = (status: RunnerStatus): RunOutcome => ({
      status,
      leds: dark(),
      error: null,
      line: null,
      params: null,
      ms: 0,
    });
    if (src.trim() === '') return Promise.resolve(early('empty'));
    if (!this.options.isTrusted(src)) return Promise.resolve(early('untrusted'));
    if (this.stoppedSrc !== null) {
      if (this.stoppedSrc === src) return Promise.resolve(early('stopped'));
      this.stoppedSrc = null;
    }
    return this.serial(async () => {
      if (this.stoppedSrc === src) return early('stopped');
      const r = await this.request(msg);
      if (!r) {
        this.stoppedSrc = src;
        return early('timeout');
      }
      const reply = r as RunReply;
      return {
        status: reply.status,
        leds: reply.leds ?? dark(),
        bitmap: reply.bitmap,
        error: reply.error,
        line: reply.line,
        params: reply.params,
        ms: reply.ms,
      };
    });
  }

  private serial<T>(fn: () => Promise<T>): Promise<T> {
    const next = this.chain.then(fn, fn);
    this.chain = next.catch(() => undefined);
    return next;
  }

  private ensureWorker(): WorkerLike {
    if (this.worker) return this.worker;
    const w = this.options.makeWorker();
    this.ready = this.options.announcesReady !== true;
    if (!this.ready) this.bootTimer = this.timer.setTimeout(() => this.kill(), WORKER_BOOT_LIMIT_MS);
    w.onmessage = (e: MessageEvent) => {
      const m = e.data as FromWorker;
      if (m && m.kind === 'ready') {
        this.ready = true;
        if (this.bootTimer !== null) this.timer.clear(this.bootTimer);
        this.bootTimer = null;
        for (const [id, p] of this.pending) if (p.timer === null) this.dispatch(w, id, p);
        return;
      }
      const p = m && typeof m.id === 'number' ? this.pending.get(m.id) : undefined;
      if (!p) return;
      this.pending.delete(m.id);
      if (p.timer !== null) this.timer.clear(p.timer);
      p.resolve(m);
    };
    // A worker that fails outside user code (it could not load) ends like an overrun.
    w.onerror = () => this.kill();
    this.worker = w;
    return w;
  }

  /** Resolves with the reply, or null when the deadline ended the worker. */
  private request(msg: ToWorker): Promise<FromWorker | null> {
    const id = this.nextId++;
    const w = this.ensureWorker();
    return new Promise((resolve) => {
      const p: Pending = { resolve, timer: null, msg: { ...msg, id } };
      this.pending.set(id, p);
      if (this.ready) this.dispatch(w, id, p);
    });
  }

  /** Posts a request and starts its deadline. */
  private dispatch(w: WorkerLike, id: number, p: Pending): void {
    p.timer = this.timer.setTimeout(() => {
      if (!this.pending.has(id)) return;
      p.timer = this.timer.setTimeout(() => {
        if (!this.pending.has(id)) return;
        this.timeouts++;
        this.kill();
      }, DEADLINE_GRACE_MS);
    }, this.deadlineMs);
    w.postMessage(p.msg);
  }

  private kill(): void {
    const w = this.worker;
    this.worker = null;
    if (w) {
      w.onmessage = null;
      w.onerror = null;
      w.terminate();
    }
    if (this.bootTimer !== null) this.timer.clear(this.bootTimer);
    this.bootTimer = null;
    for (const [id, p] of this.pending) {
      this.pending.delete(id);
      if (p.timer !== null) this.timer.clear(p.timer);
      p.resolve(null);
    }
  }
}

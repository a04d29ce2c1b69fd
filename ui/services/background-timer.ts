// Timers that keep their pace while the window is hidden: browsers throttle page timers in
// background tabs and hidden windows, but not those of a dedicated worker. The worker only ticks;
// callbacks run on the page.

export const WORKER_SOURCE = `
const timers = new Map();
self.onmessage = (e) => {
  const { op, id, ms } = e.data;
  if (op === 'clear') {
    const t = timers.get(id);
    if (t) { clearTimeout(t.h); clearInterval(t.h); timers.delete(id); }
    return;
  }
  if (op === 'timeout') {
    timers.set(id, { h: setTimeout(() => { timers.delete(id); self.postMessage(id); }, ms) });
  } else if (op === 'interval') {
    timers.set(id, { h: setInterval(() => self.postMessage(id), ms) });
  }
};`;

type Callback = () => void;

interface Entry {
  cb: Callback;
  repeat: boolean;
  ms: number;
  startedAt: number;
  // Page-timer handle when there is no (longer a) worker.
  local?: ReturnType<typeof setTimeout>;
}

/** The part of a dedicated worker the timer uses. */
export interface TimerWorker {
  postMessage(message: unknown): void;
  onmessage: ((e: MessageEvent<number>) => void) | null;
  onerror?: ((e: ErrorEvent) => void) | null;
  terminate?(): void;
}

function startWorker(): TimerWorker | null {
  if (typeof Worker === 'undefined' || typeof URL.createObjectURL !== 'function') return null;
  try {
    return new Worker(URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' })));
  } catch {
    return null;
  }
}

export class BackgroundTimer {
  private worker: TimerWorker | null;
  private readonly entries = new Map<number, Entry>();
  private nextId = 1;

  /** Without a worker (tests, very old engines) page timers stand in. */
  constructor(makeWorker: () => TimerWorker | null = startWorker) {
    this.worker = makeWorker();
    if (this.worker) {
      this.worker.onmessage = (e: MessageEvent<number>) => this.fire(e.data);
      this.worker.onerror = () => this.fallBack();
    }
  }

  setTimeout(cb: Callback, ms: number): number {
    return this.start(cb, ms, false);
  }

  setInterval(cb: Callback, ms: number): number {
    return this.start(cb, ms, true);
  }

  clear(id: number): void {
    const entry = this.entries.get(id);
    if (!entry) return;
    this.entries.delete(id);
    if (this.worker) this.worker.postMessage({ op: 'clear', id });
    else if (entry.local !== undefined) {
      clearTimeout(entry.local);
      clearInterval(entry.local);
    }
  }

  private start(cb: Callback, ms: number, repeat: boolean): number {
    const id = this.nextId++;
    const entry: Entry = { cb, repeat, ms, startedAt: Date.now() };
    this.entries.set(id, entry);
    if (this.worker) this.worker.postMessage({ op: repeat ? 'interval' : 'timeout', id, ms });
    else this.startLocal(id, entry, ms);
    return id;
  }

  /** Page timers for one entry, the first firing after `firstMs`. */
  private startLocal(id: number, entry: Entry, firstMs: number): void {
    if (!entry.repeat) {
      entry.local = setTimeout(() => this.fire(id), firstMs);
    } else if (firstMs >= entry.ms) {
      entry.local = setInterval(() => this.fire(id), entry.ms);
    } else {
      entry.local = setTimeout(() => {
        entry.local = setInterval(() => this.fire(id), entry.ms);
        this.fire(id);
      }, firstMs);
    }
  }

  // A worker that dies after it started (a script error, the engine reclaiming it) would silently
  // stop every timer: its timers move to the page, each keeping its remaining time or phase.
  private fallBack(): void {
    const worker = this.worker;
    if (!worker) return;
    this.worker = null;
    worker.onmessage = null;
    worker.onerror = null;
    worker.terminate?.();
    const now = Date.now();
    for (const [id, entry] of this.entries) {
      const elapsed = Math.max(0, now - entry.startedAt);
      const first = entry.repeat ? entry.ms - (elapsed % entry.ms) : Math.max(0, entry.ms - elapsed);
      this.startLocal(id, entry, first);
    }
  }

  private fire(id: number): void {
    const entry = this.entries.get(id);
    if (!entry) return;
    if (!entry.repeat) this.entries.delete(id);
    entry.cb();
  }
}

let shared: BackgroundTimer | null = null;

export function backgroundTimer(): BackgroundTimer {
  shared ??= new BackgroundTimer();
  return shared;
}

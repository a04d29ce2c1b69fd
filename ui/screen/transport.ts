// Which bands of a frame go to the device, and the loop that writes them over a stream session.
import { BAND_COUNT, bandsEqual, packBands, type PacketRun } from './packets';

export const WHOLE_FRAME_MS = 1500;
export const KEEP_ALIVE_MS = 350;
export const WATCHDOG_MS = 2000;
export const FPS_PERIOD_MS = 1000;
/** After this many write failures in a row the loop waits before reopening. */
export const FAILURES_BEFORE_PAUSE = 5;
export const FAILURE_PAUSE_MS = 1000;
export const REOPEN_BACKOFF_MS = [100, 200, 400, 800, 1000];

/** Decides the bands of each frame: changed ones, a whole frame now and then, a keep-alive band. */
export class FrameEncoder {
  private prev: Uint8Array | null = null;
  private lastWholeAt = -Infinity;
  private lastWriteAt = -Infinity;
  private keepAliveBand = 0;
  private seq = 0;

  /** A new stream: numbering from 0, the next frame whole. */
  reset(): void {
    this.seq = 0;
    this.prev = null;
    this.lastWholeAt = -Infinity;
    this.lastWriteAt = -Infinity;
    this.keepAliveBand = 0;
  }

  /** After a failure or a reopen the device's picture is unknown: the next frame goes whole. */
  forget(): void {
    this.prev = null;
  }

  get sequence(): number {
    return this.seq;
  }

  /** The packets for this frame, or null when nothing needs to go. Counts as written when non-null. */
  encode(frame: Uint8Array, now: number): PacketRun | null {
    let bands: number[] = [];
    if (this.prev === null || now - this.lastWholeAt >= WHOLE_FRAME_MS) {
      bands = Array.from({ length: BAND_COUNT }, (_, b) => b);
      this.lastWholeAt = now;
    } else {
      for (let b = 0; b < BAND_COUNT; b++) if (!bandsEqual(frame, this.prev, b)) bands.push(b);
      if (bands.length === 0 && now - this.lastWriteAt > KEEP_ALIVE_MS) {
        bands = [this.keepAliveBand];
        this.keepAliveBand = (this.keepAliveBand + 1) % BAND_COUNT;
      }
    }
    if (bands.length === 0) return null;
    const run = packBands(frame, bands, this.seq);
    this.seq = run.nextSeq;
    this.prev = this.prev ?? new Uint8Array(frame.length);
    this.prev.set(frame);
    this.lastWriteAt = now;
    return run;
  }
}

export interface StreamDeps {
  open(stableId: string): Promise<number>;
  write(handle: number, bytes: Uint8Array): Promise<void>;
  close(handle: number): Promise<void>;
  /** Composes the next frame as RGB565; null when no canvas can be had. */
  compose(): Uint8Array | null;
  now(): number;
  sleep(ms: number): Promise<void>;
  setInterval(cb: () => void, ms: number): number;
  clearInterval(id: number): void;
  onFps(fps: number): void;
  targetFps(): number;
  /** Each composed frame, for figures: its packets (0 when nothing went) and how long compose and packing took. */
  onFrame?(packets: number, composeMs: number): void;
}

/**
 * One loop per generation; start, stop and the watchdog each begin a new one. A failed write or
 * open never ends the stream: it reopens with back-off until stopped. Only one open is in flight,
 * and a handle that arrives for an old generation is closed.
 */
export class StreamLoop {
  readonly encoder = new FrameEncoder();
  private gen = 0;
  // Changes on every start and stop (not on watchdog restarts): an open begun before belongs to nobody.
  private epoch = 0;
  private streaming = false;
  private stableId = '';
  private handle = 0;
  private opening: Promise<void> | null = null;
  private failures = 0;
  private openFailures = 0;
  private lastFrameStart = 0;
  private frames = 0;
  private fpsAt = 0;
  private watchdog: number | null = null;
  /** Write failures since the stream started, for the view and the tests. */
  totalFailures = 0;

  constructor(private readonly deps: StreamDeps) {}

  get running(): boolean {
    return this.streaming;
  }

  get sessionHandle(): number {
    return this.handle;
  }

  get generation(): number {
    return this.gen;
  }

  /** Starts streaming over an already opened session. */
  start(stableId: string, handle: number): void {
    this.stopLoop();
    this.epoch++;
    this.stableId = stableId;
    this.handle = handle;
    this.streaming = true;
    this.encoder.reset();
    this.failures = 0;
    this.openFailures = 0;
    this.totalFailures = 0;
    this.frames = 0;
    this.fpsAt = this.deps.now();
    this.lastFrameStart = this.deps.now();
    this.watchdog = this.deps.setInterval(() => this.checkWatchdog(), WATCHDOG_MS);
    void this.run(++this.gen);
  }

  /** Ends the loop and returns the session handle to close (0 when none). */
  stop(): number {
    this.epoch++;
    this.stopLoop();
    this.deps.onFps(0);
    const h = this.handle;
    this.handle = 0;
    return h;
  }

  private stopLoop(): void {
    this.streaming = false;
    this.gen++;
    if (this.watchdog !== null) this.deps.clearInterval(this.watchdog);
    this.watchdog = null;
  }

  private checkWatchdog(): void {
    if (!this.streaming || this.deps.now() - this.lastFrameStart <= WATCHDOG_MS) return;
    this.lastFrameStart = this.deps.now();
    void this.run(++this.gen);
  }

  private live(gen: number): boolean {
    return this.streaming && gen === this.gen;
  }

  private async run(gen: number): Promise<void> {
    const d = this.deps;
    while (this.live(gen)) {
      const started = d.now();
      this.lastFrameStart = started;
      if (!this.handle) {
        await this.reopen(gen);
        continue;
      }
      const frame = d.compose();
      const run = frame ? this.encoder.encode(frame, d.now()) : null;
      if (frame) d.onFrame?.(run?.packets ?? 0, d.now() - started);
      if (run) {
        const handle = this.handle;
        try {
          await d.write(handle, run.bytes);
          if (this.failures > 0) {
            this.failures = 0;
            this.encoder.forget();
          }
        } catch {
          if (!this.live(gen)) return;
          this.failures++;
          this.totalFailures++;
          this.encoder.forget();
          d.onFps(0);
          if (this.handle === handle) {
            this.handle = 0;
            await d.close(handle).catch(() => undefined);
          }
          if (this.failures > FAILURES_BEFORE_PAUSE) await d.sleep(FAILURE_PAUSE_MS);
          continue;
        }
      }
      this.frames++;
      const now = d.now();
      if (now - this.fpsAt >= FPS_PERIOD_MS) {
        d.onFps(Math.round((this.frames * 1000) / (now - this.fpsAt)));
        this.frames = 0;
        this.fpsAt = now;
      }
      const left = 1000 / d.targetFps() - (d.now() - started);
      if (left > 1) await d.sleep(left);
    }
  }

  /** Opens a new session unless one is being opened; waits with back-off after a failed open. */
  private async reopen(gen: number): Promise<void> {
    this.opening ??= this.openOnce().finally(() => (this.opening = null));
    await this.opening;
    if (!this.live(gen) || this.handle) return;
    const wait = REOPEN_BACKOFF_MS[Math.min(this.openFailures, REOPEN_BACKOFF_MS.length) - 1] ?? 0;
    if (wait) await this.deps.sleep(wait);
  }

  private async openOnce(): Promise<void> {
    const epoch = this.epoch;
    try {
      const h = await this.deps.open(this.stableId);
      // Stopped, restarted or already reopened meanwhile: this handle belongs to nobody.
      if (epoch !== this.epoch || !this.streaming || this.handle) {
        await this.deps.close(h).catch(() => undefined);
        return;
      }
      this.handle = h;
      this.openFailures = 0;
      this.encoder.forget();
    } catch {
      this.openFailures++;
    }
  }
}

// The frame loop of one stream store: computes frames and sends them at up to 60 per second, over
// the V3's stream session in the desktop host or as device commands otherwise. A generation
// number ends older loops; failures wait and retry, they never stop the stream.
import { MAX_LED_BATCH } from '../scripting/protocol';

export const FRAME_INTERVAL_MS = 1000 / 60;
export const FAILURE_WAIT_MS = 200;
export const LONG_FAILURE_WAIT_MS = 1000;
export const LONG_WAIT_AFTER_FAILURES = 5;
export const WATCHDOG_MS = 2000;
export const UPLOAD_WAIT_MS = 250;
export const SESSION_RETRY_FIRST_MS = 1000;
export const SESSION_RETRY_MAX_MS = 30000;
/** The shown frame rate counts the frames of this long (the first reading after a start or a failure: of the first interval). */
export const FPS_WINDOW_MS = 500;
/** How much shorter than the frame interval one interval may be, to make up for a late timer. */
export const CATCH_UP_MS = 8;
/** The most frames one paced write may carry: as many as one script run computes. */
export const MAX_BATCH_FRAMES = MAX_LED_BATCH;

/** Device commands (through the page's command queue). */
export interface LedCommands {
  /** `quiet`: a failure is not recorded as the session's command error. */
  startLedStream(id: string, quiet: boolean): Promise<void>;
  stopLedStream(id: string): Promise<void>;
  sendLedFrame(id: string, rgb: Uint8Array): Promise<void>;
  /** The device still has an open session. */
  hasSession(id: string): boolean;
  /** The device is receiving a screen image (it leaves streamed lighting meanwhile). */
  isUploadingImage(id: string): boolean;
  /** A failure that may mean the device is gone. */
  suspectLost(id: string, error: string): void;
}

/** The desktop host's stream session (V3 only). */
export interface StreamSessions {
  open(stableId: string): Promise<number>;
  /** Writes one 1024-byte packet. */
  writeFrame(handle: number, rgb: Uint8Array): Promise<void>;
  /** Writes one packet per frame, `spacingMs` apart, the first at once; resolves after the last. */
  writeFrames(handle: number, frames: Uint8Array[], spacingMs: number): Promise<void>;
  close(handle: number): Promise<void>;
}

export interface EngineTimer {
  setTimeout(cb: () => void, ms: number): number;
  setInterval(cb: () => void, ms: number): number;
  clear(id: number): void;
}

export interface EngineOptions {
  commands: LedCommands;
  sessions: StreamSessions | null;
  /** Browser path: wait out screen-image uploads and restart streamed lighting after them. */
  waitsForUploads: boolean;
  watchdog: boolean;
  timer: EngineTimer;
  now: () => number;
  computeFrame: () => Promise<Uint8Array>;
  /**
   * Frames a loop iteration may compute ahead and hand to the host in one paced write (stream
   * session only): one call and one script run per batch instead of per frame. 1 (or absent) for
   * sources that must answer the moment's input (keys, audio, game state).
   */
  batchFrames?: () => number;
  /** The next `count` frames, `stepMs` apart, the first for now. */
  computeFrames?: (count: number, stepMs: number) => Promise<Uint8Array[]>;
  /** Frames the device took, the first written at `firstAt`, the rest one interval apart. */
  onFrames?: (frames: Uint8Array[], firstAt: number) => void;
  /** The shown frame rate, called only when it changes. */
  onFps: (fps: number) => void;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class LedStreamEngine {
  private gen = 0;
  private id: string | null = null;
  private live = false;
  private handle = 0;
  private failures = 0;
  private lastBeganAt = 0;
  private watchdogId: number | null = null;
  // Stream session unavailable (no stream interface, older firmware): frames go as commands and
  // the session is tried again later, less often each time.
  private sessionRetryAt = 0;
  private sessionBackoff = SESSION_RETRY_FIRST_MS;
  /** Loops started (first start and watchdog restarts). */
  loopsStarted = 0;
  /** Frames the device took since the engine was made. */
  framesSent = 0;
  /** Writes (host calls or device commands) that carried them. */
  writesSent = 0;
  private shownFps = -1;
  private windowAt = 0;
  private windowFrames = 0;

  constructor(private readonly o: EngineOptions) {}

  get streaming(): boolean {
    return this.live;
  }
  get deviceId(): string | null {
    return this.id;
  }
  get generation(): number {
    return this.gen;
  }
  /** Frames go over device commands because the stream session is unavailable. */
  get onCommandFallback(): boolean {
    return this.o.sessions !== null && this.handle === 0 && this.sessionRetryAt > 0;
  }

  async start(id: string, quiet = false): Promise<boolean> {
    if (this.live) return true;
    this.id = id;
    try {
      await this.o.commands.startLedStream(id, quiet);
    } catch {
      return false;
    }
    this.sessionRetryAt = 0;
    this.sessionBackoff = SESSION_RETRY_FIRST_MS;
    if (this.o.sessions) await this.openSession(id, this.gen + 1);
    this.live = true;
    this.failures = 0;
    this.startLoop();
    if (this.o.watchdog) this.watchdogId = this.o.timer.setInterval(() => this.checkWatchdog(), WATCHDOG_MS);
    return true;
  }

  /** `deviceGone`: the device has no session any more, so nothing is sent to it. */
  async stop(deviceGone = false): Promise<void> {
    const id = this.id;
    const wasLive = this.live;
    this.live = false;
    this.gen++;
    if (this.watchdogId !== null) this.o.timer.clear(this.watchdogId);
    this.watchdogId = null;
    const h = this.handle;
    this.handle = 0;
    if (h && this.o.sessions) await this.o.sessions.close(h).catch(() => undefined);
    if (wasLive && id && !deviceGone && this.o.commands.hasSession(id))
      await this.o.commands.stopLedStream(id).catch(() => undefined);
    this.showFps(0);
  }

  private showFps(v: number): void {
    if (v === 0) this.windowAt = 0;
    if (v === this.shownFps) return;
    this.shownFps = v;
    this.o.onFps(v);
  }

  // A rate from one interval jumps with every late timer (a short catch-up interval reads as 80+
  // fps) and would re-render the card every frame: frames are counted over a window instead.
  private countFrame(now: number): void {
    this.framesSent++;
    if (this.windowAt === 0) {
      this.windowAt = now;
      this.windowFrames = 0;
      return;
    }
    this.windowFrames++;
    const span = now - this.windowAt;
    if (span < FPS_WINDOW_MS && this.shownFps > 0) return;
    this.showFps(Math.round((this.windowFrames * 1000) / Math.max(1, span)));
    this.windowAt = now;
    this.windowFrames = 0;
  }

  private startLoop(): void {
    const gen = ++this.gen;
    this.loopsStarted++;
    this.lastBeganAt = this.o.now();
    this.windowAt = 0;
    void this.loop(gen);
  }

  private checkWatchdog(): void {
    const id = this.id;
    if (!this.live || !id || !this.o.commands.hasSession(id)) return;
    if (this.o.now() - this.lastBeganAt > WATCHDOG_MS) this.startLoop();
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((r) => this.o.timer.setTimeout(r, ms));
  }

  private current(gen: number): boolean {
    return this.live && this.gen === gen;
  }

  private async loop(gen: number): Promise<void> {
    const id = this.id;
    if (!id) return;
    // Frames are due on a fixed grid, so that timers rounding to whole milliseconds keep 60 fps.
    let due = 0;
    while (this.current(gen)) {
      const began = this.o.now();
      this.lastBeganAt = began;
      if (this.o.waitsForUploads && this.o.commands.isUploadingImage(id)) {
        while (this.current(gen) && this.o.commands.isUploadingImage(id)) await this.sleep(UPLOAD_WAIT_MS);
        if (!this.current(gen)) return;
        await this.o.commands.startLedStream(id, true).catch(() => undefined);
      }
      const batch = this.batchSize();
      let frames: Uint8Array[];
      try {
        frames = batch > 1 && this.o.computeFrames ? await this.o.computeFrames(batch, FRAME_INTERVAL_MS) : [];
        if (frames.length === 0) frames = [await this.o.computeFrame()];
      } catch {
        frames = [new Uint8Array(0)];
      }
      if (!this.current(gen)) return;
      const sentAt = this.o.now();
      const sent = await this.send(id, frames, gen);
      if (!this.current(gen)) return;
      if (sent === 0) {
        this.showFps(0);
        due = 0;
        const long = this.o.sessions !== null && this.failures > LONG_WAIT_AFTER_FAILURES;
        await this.sleep(long ? LONG_FAILURE_WAIT_MS : FAILURE_WAIT_MS);
        continue;
      }
      this.writesSent++;
      this.o.onFrames?.(frames.slice(0, sent), sentAt);
      // Counted at the frames' slots on the grid: slots are at least one interval apart, so the
      // shown rate never reads above 60 because one frame started late and the next on time.
      const slot = due > 0 ? due : began;
      for (let i = 0; i < sent; i++) this.countFrame(slot + i * FRAME_INTERVAL_MS);
      const now = this.o.now();
      // The grid absorbs timers that fire late by up to CATCH_UP_MS; a frame later than that moves
      // the grid instead of being made up by a burst of short intervals. A paced batch ends when
      // its last frame is written, one interval before the next batch is due.
      const span = sent * FRAME_INTERVAL_MS;
      due = due > 0 ? Math.max(due + span, began + span - CATCH_UP_MS) : began + span;
      const rest = Math.round(due - now);
      if (rest > 0) await this.sleep(rest);
    }
  }

  /** Opens a stream session for this generation; a late answer for an older one is closed again. */
  private async openSession(id: string, gen: number): Promise<boolean> {
    const sessions = this.o.sessions;
    if (!sessions) return false;
    try {
      const h = await sessions.open(id);
      if (this.gen !== gen && this.live) {
        await sessions.close(h).catch(() => undefined);
        return false;
      }
      this.handle = h;
      this.sessionRetryAt = 0;
      this.sessionBackoff = SESSION_RETRY_FIRST_MS;
      return true;
    } catch {
      this.sessionRetryAt = this.o.now() + this.sessionBackoff;
      this.sessionBackoff = Math.min(SESSION_RETRY_MAX_MS, this.sessionBackoff * 2);
      return false;
    }
  }

  /** Frames in the next iteration: a batch only while a stream session is open. */
  private batchSize(): number {
    if (!this.o.sessions || !this.handle || !this.o.batchFrames) return 1;
    return Math.max(1, Math.min(MAX_BATCH_FRAMES, Math.floor(this.o.batchFrames())));
  }

  /** How many of `frames` the device took (0: a failure). */
  private async send(id: string, frames: Uint8Array[], gen: number): Promise<number> {
    const sessions = this.o.sessions;
    if (sessions) {
      if (!this.handle && this.o.now() >= this.sessionRetryAt) await this.openSession(id, gen);
      if (!this.current(gen)) return 0;
      const h = this.handle;
      if (h) {
        try {
          if (frames.length > 1) await sessions.writeFrames(h, frames, FRAME_INTERVAL_MS);
          else await sessions.writeFrame(h, frames[0] ?? new Uint8Array(0));
          this.failures = 0;
          return frames.length;
        } catch (e) {
          // A stop closed the session under a paced batch: that ends the batch, it is no failure.
          if (!this.current(gen)) return 0;
          this.failures++;
          this.o.commands.suspectLost(id, errText(e));
          // Only the session this write used is closed: a newer one stays.
          if (this.handle === h) this.handle = 0;
          await sessions.close(h).catch(() => undefined);
          return 0;
        }
      }
    }
    // Commands carry one frame each: of a batch computed before the session was lost, the first.
    try {
      await this.o.commands.sendLedFrame(id, frames[0] ?? new Uint8Array(0));
      this.failures = 0;
      return 1;
    } catch {
      this.failures++;
      if (this.failures === 1 || this.failures % 10 === 0)
        await this.o.commands.startLedStream(id, true).catch(() => undefined);
      return 0;
    }
  }
}

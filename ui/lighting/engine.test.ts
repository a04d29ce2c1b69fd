import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackgroundTimer } from '../services/background-timer';
import { LedStreamEngine, type LedCommands, type StreamSessions } from './engine';

/** Records every device command and stream-session call; `fail*` switch failures on. */
function rig(opts: { sessions?: boolean; frameMs?: number[]; batch?: number } = {}) {
  const log: string[] = [];
  const frameTimes: number[] = [];
  const steps: number[] = [];
  let computed = 0;
  const fail = { frame: false, open: false, write: false, start: false };
  let session = true;
  let nextHandle = 100;
  let hangFrame: (() => void) | null = null;
  let holdFrames = false;
  const commands: LedCommands = {
    startLedStream: (_id, quiet) => {
      log.push(quiet ? 'start (quiet)' : 'start');
      return fail.start ? Promise.reject(new Error('refused')) : Promise.resolve();
    },
    stopLedStream: () => (log.push('stop'), Promise.resolve()),
    sendLedFrame: () => (
      log.push('frame'),
      frameTimes.push(Date.now()),
      fail.frame ? Promise.reject(new Error('session 未就绪')) : Promise.resolve()
    ),
    hasSession: () => session,
    isUploadingImage: () => false,
    suspectLost: () => log.push('check'),
  };
  const closed = new Set<number>();
  let opening: { resolve: (h: number) => void } | null = null;
  let holdOpen = false;
  const sessions: StreamSessions = {
    open: () => {
      log.push('open');
      if (fail.open) return Promise.reject(new Error('no stream interface'));
      if (holdOpen) return new Promise((resolve) => (opening = { resolve }));
      return Promise.resolve(nextHandle++);
    },
    writeFrame: (h) => (
      log.push(`write ${h}`),
      fail.write ? Promise.reject(new Error('write failed')) : Promise.resolve()
    ),
    // Like the host: the first packet at once, the others `spacingMs` apart, answered after the last.
    // A close ends a batch still playing, which then fails as the host's does.
    writeFrames: (h, frames, spacingMs) => {
      log.push(`paced ${h} ${frames.length}`);
      if (fail.write) return Promise.reject(new Error('write failed'));
      const t0 = Date.now();
      frames.forEach((_, i) => frameTimes.push(t0 + i * spacingMs));
      return new Promise((resolve, reject) =>
        setTimeout(
          () => (closed.has(h) ? reject(new Error(`session ${h} 未打开`)) : resolve()),
          (frames.length - 1) * spacingMs,
        ),
      );
    },
    close: (h) => (log.push(`close ${h}`), closed.add(h), Promise.resolve()),
  };
  const fps: number[] = [];
  const engine = new LedStreamEngine({
    commands,
    sessions: opts.sessions ? sessions : null,
    waitsForUploads: false,
    watchdog: true,
    timer: new BackgroundTimer(() => null),
    now: () => Date.now(),
    computeFrame: () => {
      if (holdFrames) return new Promise((r) => (hangFrame = () => r(new Uint8Array(21))));
      // A frame that takes this long (a script, a late worker answer).
      const ms = opts.frameMs?.[computed++ % opts.frameMs.length] ?? 0;
      if (ms > 0) return new Promise((r) => setTimeout(() => r(new Uint8Array(21)), ms));
      return Promise.resolve(new Uint8Array(21));
    },
    batchFrames: opts.batch ? () => opts.batch ?? 1 : undefined,
    computeFrames: (count, stepMs) => (
      steps.push(stepMs),
      Promise.resolve(Array.from({ length: count }, () => new Uint8Array(21)))
    ),
    onFps: (v) => fps.push(v),
  });
  return {
    engine,
    log,
    frameTimes,
    steps,
    fail,
    fps,
    goneSession: () => (session = false),
    holdFrames: (on: boolean) => (holdFrames = on),
    releaseFrame: () => hangFrame?.(),
    holdOpen: (on: boolean) => (holdOpen = on),
    finishOpen: (h: number) => opening?.resolve(h),
    count: (what: string) => log.filter((l) => l === what).length,
  };
}

describe('LED stream engine', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('command path: about 60 frames a second', async () => {
    const r = rig();
    expect(await r.engine.start('a')).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.count('frame')).toBeGreaterThanOrEqual(59);
    expect(r.count('frame')).toBeLessThanOrEqual(61);
    expect(r.fps.at(-1)).toBeGreaterThanOrEqual(59);
    await r.engine.stop();
    expect(r.log.at(-1)).toBe('stop');
    expect(r.fps.at(-1)).toBe(0);
  });

  it('frames that run late keep 60 a second without bursts, and the shown rate stays at 60', async () => {
    const r = rig({ frameMs: [0, 15, 2, 14, 0, 16, 9, 1, 13] });
    await r.engine.start('a');
    await vi.advanceTimersByTimeAsync(3000);
    await r.engine.stop();
    const t = r.frameTimes;
    const most = Math.max(...t.map((from) => t.filter((x) => x >= from && x < from + 1000).length));
    // Send times carry the frames' own jitter: one extra frame at a window's edge, not more.
    expect(most).toBeLessThanOrEqual(61);
    const mean = ((t.length - 1) * 1000) / ((t.at(-1) ?? 0) - (t[0] ?? 0));
    expect(mean).toBeLessThanOrEqual(60);
    expect(mean).toBeGreaterThan(58);
    expect(Math.max(...r.fps)).toBeLessThanOrEqual(60);
    expect(r.fps.filter((v) => v > 0).every((v) => v >= 55)).toBe(true);
    // Shown rates are counted over windows, not reported per frame.
    expect(r.fps.length).toBeLessThan(10);
  });

  it('command path: failures wait 200 ms and re-send the stream start on the 1st and every 10th', async () => {
    const r = rig();
    await r.engine.start('a');
    r.fail.frame = true;
    r.log.length = 0;
    await vi.advanceTimersByTimeAsync(200 * 20 + 20);
    // Failure numbers after which the stream start went again.
    const resentAfter: number[] = [];
    let failures = 0;
    for (const l of r.log) {
      if (l === 'frame') failures++;
      if (l === 'start (quiet)') resentAfter.push(failures);
    }
    expect(failures).toBe(21);
    expect(resentAfter).toEqual([1, 10, 20]);
    expect(r.fps.at(-1)).toBe(0);
    r.fail.frame = false;
    await vi.advanceTimersByTimeAsync(300);
    expect(r.fps.at(-1)).toBeGreaterThan(0);
  });

  it('session path: one packet per frame; a failed write closes that session and opens another', async () => {
    const r = rig({ sessions: true });
    await r.engine.start('a');
    await vi.advanceTimersByTimeAsync(50);
    expect(r.log.slice(0, 3)).toEqual(['start', 'open', 'write 100']);
    expect(r.count('frame')).toBe(0);
    r.fail.write = true;
    r.log.length = 0;
    await vi.advanceTimersByTimeAsync(20);
    expect(r.log.slice(0, 4)).toEqual(['write 100', 'check', 'close 100']);
    r.fail.write = false;
    await vi.advanceTimersByTimeAsync(200);
    expect(r.log).toContain('open');
    expect(r.log).toContain('write 101');
  });

  it('session path: a time-only source goes a paced batch per write, 60 frames a second on the grid', async () => {
    const r = rig({ sessions: true, batch: 4 });
    await r.engine.start('a');
    await vi.advanceTimersByTimeAsync(3000);
    await r.engine.stop();
    const writes = r.log.filter((l) => l.startsWith('paced'));
    expect(writes.every((l) => l === 'paced 100 4')).toBe(true);
    expect(writes.length).toBeGreaterThanOrEqual(44);
    expect(writes.length).toBeLessThanOrEqual(46);
    expect(r.log.some((l) => l.startsWith('write'))).toBe(false);
    expect(new Set(r.steps)).toEqual(new Set([1000 / 60]));
    // The frames as the device gets them: no second holds more than 61, the mean stays at 60.
    const t = r.frameTimes;
    const most = Math.max(...t.map((from) => t.filter((x) => x >= from && x < from + 1000).length));
    expect(most).toBeLessThanOrEqual(61);
    const mean = ((t.length - 1) * 1000) / ((t.at(-1) ?? 0) - (t[0] ?? 0));
    expect(mean).toBeGreaterThan(58);
    expect(mean).toBeLessThanOrEqual(60.5);
    expect(Math.max(...r.fps)).toBeLessThanOrEqual(60);
    expect(r.fps.filter((v) => v > 0).every((v) => v >= 55)).toBe(true);
  });

  it('a stop under a paced batch ends it without a failure or a lost-device check', async () => {
    const r = rig({ sessions: true, batch: 4 });
    await r.engine.start('a');
    await vi.advanceTimersByTimeAsync(20);
    await r.engine.stop();
    await vi.advanceTimersByTimeAsync(200);
    expect(r.log).toEqual(['start', 'open', 'paced 100 4', 'close 100', 'stop']);
  });

  it('without a stream session a batch-capable source still sends one frame per command', async () => {
    const r = rig({ sessions: true, batch: 4 });
    r.fail.open = true;
    await r.engine.start('a');
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.count('frame')).toBeGreaterThanOrEqual(59);
    expect(r.count('frame')).toBeLessThanOrEqual(61);
    expect(r.steps).toEqual([]);
  });

  it('session path: after more than five failures it waits 1000 ms', async () => {
    const r = rig({ sessions: true });
    await r.engine.start('a');
    r.fail.write = true;
    await vi.advanceTimersByTimeAsync(5 * 200 + 100);
    const before = r.log.filter((l) => l.startsWith('write')).length;
    await vi.advanceTimersByTimeAsync(900);
    expect(r.log.filter((l) => l.startsWith('write')).length - before).toBeLessThanOrEqual(1);
  });

  it('a V3 without a stream session sends commands and retries the session with back-off', async () => {
    const r = rig({ sessions: true });
    r.fail.open = true;
    expect(await r.engine.start('a')).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(r.count('frame')).toBeGreaterThan(4);
    expect(r.engine.onCommandFallback).toBe(true);
    // Opened at start, then 1 s, 2 s, 4 s and 8 s later: at 0, 1, 3, 7 and 15 s.
    await vi.advanceTimersByTimeAsync(14800);
    expect(r.count('open')).toBe(4);
    await vi.advanceTimersByTimeAsync(300);
    expect(r.count('open')).toBe(5);
    r.fail.open = false;
    await vi.advanceTimersByTimeAsync(16000);
    expect(r.engine.onCommandFallback).toBe(false);
    const frames = r.count('frame');
    await vi.advanceTimersByTimeAsync(200);
    expect(r.count('frame')).toBe(frames);
  });

  it('watchdog: a stuck iteration gets a new loop; the stuck one sends nothing when it wakes', async () => {
    const r = rig();
    await r.engine.start('a');
    r.holdFrames(true);
    await vi.advanceTimersByTimeAsync(50);
    const gen = r.engine.generation;
    const frames = r.count('frame');
    r.holdFrames(false);
    await vi.advanceTimersByTimeAsync(4100);
    expect(r.engine.generation).toBeGreaterThan(gen);
    expect(r.engine.loopsStarted).toBe(2);
    const after = r.count('frame');
    expect(after).toBeGreaterThan(frames);
    r.releaseFrame();
    await vi.advanceTimersByTimeAsync(0);
    // Only the new loop's frames: about one per 16.7 ms.
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.count('frame') - after).toBeLessThanOrEqual(61);
  });

  it('a stale generation’s late session is closed, the current one stays', async () => {
    const r = rig({ sessions: true });
    await r.engine.start('a');
    r.fail.write = true;
    r.holdOpen(true);
    await vi.advanceTimersByTimeAsync(20);
    r.fail.write = false;
    await vi.advanceTimersByTimeAsync(250);
    // The loop waits on an open; the watchdog starts another loop, which opens again.
    r.holdOpen(false);
    await vi.advanceTimersByTimeAsync(4000);
    expect(r.engine.loopsStarted).toBe(2);
    const current = r.log.filter((l) => l.startsWith('write')).at(-1);
    r.finishOpen(555);
    await vi.advanceTimersByTimeAsync(50);
    expect(r.log).toContain('close 555');
    expect(r.log.filter((l) => l.startsWith('write')).at(-1)).toBe(current);
  });

  it('a device-gone stop sends nothing to the device', async () => {
    const r = rig({ sessions: true });
    await r.engine.start('a');
    await vi.advanceTimersByTimeAsync(20);
    r.goneSession();
    r.log.length = 0;
    await r.engine.stop(true);
    expect(r.log).toEqual(['close 100']);
  });

  it('a refused start leaves it off', async () => {
    const r = rig();
    r.fail.start = true;
    expect(await r.engine.start('a')).toBe(false);
    expect(r.engine.streaming).toBe(false);
    await vi.advanceTimersByTimeAsync(500);
    expect(r.count('frame')).toBe(0);
  });
});

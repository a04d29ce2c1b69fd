import { describe, expect, it } from 'vitest';
import { BandDecoder } from './band-decoder';
import { FRAME_BYTES, PACKET_SIZE, ROW_BYTES } from './packets';
import { FrameEncoder, KEEP_ALIVE_MS, StreamLoop, WATCHDOG_MS, type StreamDeps } from './transport';

function frameWith(value: number, rows?: [number, number]): Uint8Array {
  const f = new Uint8Array(FRAME_BYTES);
  if (!rows) return f.fill(value);
  f.fill(value, rows[0] * ROW_BYTES, rows[1] * ROW_BYTES);
  return f;
}

describe('FrameEncoder', () => {
  it('sends only changed bands, then a keep-alive band after 350 ms of silence, cycling', () => {
    const enc = new FrameEncoder();
    expect(enc.encode(frameWith(1), 0)?.packets).toBe(48);
    expect(enc.encode(frameWith(1), 100)).toBeNull();
    // Rows 8..12 change: band 1 only.
    const changed = frameWith(1);
    changed.fill(9, 8 * ROW_BYTES, 12 * ROW_BYTES);
    expect(enc.encode(changed, 200)?.packets).toBe(5);
    expect(enc.encode(changed, 200 + KEEP_ALIVE_MS)).toBeNull();
    const ka1 = enc.encode(changed, 201 + KEEP_ALIVE_MS);
    expect(ka1?.packets).toBe(5);
    expect(ka1?.bytes[2]).toBe(0);
    const ka2 = enc.encode(changed, 202 + 2 * KEEP_ALIVE_MS);
    expect(ka2?.bytes[2]).toBe(8);
  });

  it('sends the whole frame every 1500 ms and after forget()', () => {
    const enc = new FrameEncoder();
    enc.encode(frameWith(1), 0);
    const band0 = (v: number) => frameWith(1).fill(v, 0, 8 * ROW_BYTES);
    expect(enc.encode(band0(2), 1499)?.packets).toBe(5);
    expect(enc.encode(band0(3), 1500)?.packets).toBe(48);
    expect(enc.encode(band0(4), 1501)?.packets).toBe(5);
    enc.forget();
    expect(enc.encode(band0(4), 1600)?.packets).toBe(48);
  });

  it('carries the sequence across frames and resets it on reset()', () => {
    const enc = new FrameEncoder();
    for (let i = 0; i < 6; i++) {
      enc.forget();
      enc.encode(frameWith(i), i);
    }
    expect(enc.sequence).toBe((6 * 48) & 0xff);
    enc.reset();
    expect(enc.encode(frameWith(0), 0)?.bytes[5]).toBe(0);
  });
});

/** A virtual clock: sleeps advance it; composing costs `composeMs`. */
function harness(opts: { composeMs?: number; frames: (t: number) => Uint8Array; fps?: number; untilMs: number }) {
  let now = 0;
  const writes: { at: number; bytes: Uint8Array; handle: number }[] = [];
  const events: string[] = [];
  const intervals = new Map<number, { cb: () => void; ms: number; next: number }>();
  let nextId = 1;
  let failWrites = 0;
  let failOpens = 0;
  let nextHandle = 100;
  const fps: number[] = [];
  const deps: StreamDeps = {
    open: async () => {
      events.push('open');
      if (failOpens > 0) {
        failOpens--;
        throw new Error('busy');
      }
      return nextHandle++;
    },
    write: async (handle, bytes) => {
      if (failWrites > 0) {
        failWrites--;
        throw new Error('gone');
      }
      writes.push({ at: now, bytes, handle });
    },
    close: async (h) => void events.push(`close ${h}`),
    compose: () => {
      now += opts.composeMs ?? 0;
      return opts.frames(now);
    },
    now: () => now,
    sleep: async (ms) => {
      const target = now + ms;
      for (const [, iv] of intervals) {
        while (iv.next <= target) {
          now = iv.next;
          iv.next += iv.ms;
          iv.cb();
        }
      }
      now = target;
      if (now >= opts.untilMs) loop.stop();
    },
    setInterval: (cb, ms) => {
      intervals.set(nextId, { cb, ms, next: now + ms });
      return nextId++;
    },
    clearInterval: (id) => void intervals.delete(id),
    onFps: (n) => fps.push(n),
    targetFps: () => opts.fps ?? 30,
  };
  const loop: StreamLoop = new StreamLoop(deps);
  return {
    loop,
    writes,
    events,
    fps,
    failNextWrites: (n: number) => (failWrites = n),
    failNextOpens: (n: number) => (failOpens = n),
    packets: () => writes.reduce((a, w) => a + w.bytes.length / PACKET_SIZE, 0),
    settle: () => new Promise((r) => setTimeout(r, 0)),
  };
}

describe('StreamLoop under a fake clock', () => {
  // Clock: the seconds digits change once a second in rows 20..40 (bands 2..4: 15 packets).
  const clock = (t: number) => frameWith(1, [20, 40]).fill(Math.floor(t / 1000) & 0xff, 20 * ROW_BYTES, 40 * ROW_BYTES);
  let videoFrame = 0;
  const video = () => frameWith(++videoFrame & 0xff);

  it.each([
    // 3 s at 30 fps: whole frames at 0, 1.5 s and 3 s (edge), keep-alives between them.
    ['still', () => frameWith(7), 48 * 2, 48 * 2 + 5 * 12],
    ['clock', clock, 48 * 2 + 15 * 2, 48 * 2 + 15 * 2 + 5 * 10],
    ['video', video, 48 * 85, 48 * 91],
  ] as const)('%s scene: packets in 3 s at 30 fps', async (_name, frames, min, max) => {
    const h = harness({ frames, untilMs: 3000, composeMs: 2 });
    h.loop.start('dev', 1);
    await h.settle();
    expect(h.loop.running).toBe(false);
    expect(h.packets()).toBeGreaterThanOrEqual(min);
    expect(h.packets()).toBeLessThanOrEqual(max);
    // Every write is one call of whole packets that a strict decoder accepts.
    const dec = new BandDecoder();
    for (const w of h.writes) dec.feed(w.bytes);
    expect(dec.errorCount).toBe(0);
  });

  it('paces by the measured composition time and publishes fps once a second', async () => {
    const h = harness({ frames: video, untilMs: 2100, composeMs: 10, fps: 30 });
    h.loop.start('dev', 1);
    await h.settle();
    const starts = h.writes.map((w) => w.at);
    const gaps = starts.slice(1).map((t, i) => t - (starts[i] ?? 0));
    expect(new Set(gaps.map((g) => Math.round(g)))).toEqual(new Set([33]));
    const published = h.fps.filter((n) => n > 0);
    expect(published).toHaveLength(2);
    for (const n of published) expect(Math.abs(n - 30)).toBeLessThanOrEqual(1);
  });

  it('a failed write reopens the session and resends the frame whole', async () => {
    const again = harness({ frames: () => frameWith(3), untilMs: 1200 });
    again.failNextWrites(1);
    again.loop.start('dev', 1);
    await again.settle();
    expect(again.events.slice(0, 2)).toEqual(['close 1', 'open']);
    expect(again.writes[0]?.handle).toBe(100);
    expect((again.writes[0]?.bytes.length ?? 0) / PACKET_SIZE).toBe(48);
    expect(again.fps[0]).toBe(0);
  });

  it('keeps reopening with back-off after failed opens instead of exiting', async () => {
    const h = harness({ frames: () => frameWith(3), untilMs: 5000 });
    h.failNextWrites(1);
    h.failNextOpens(4);
    h.loop.start('dev', 1);
    await h.settle();
    expect(h.events.filter((e) => e === 'open')).toHaveLength(5);
    expect(h.writes.length).toBeGreaterThan(0);
    expect(h.writes.every((w) => w.handle === 100)).toBe(true);
    // Back-off 100 + 200 + 400 + 800 ms before the fifth open succeeds.
    expect(h.writes[0]?.at).toBeGreaterThanOrEqual(1500);
  });

  it('closes a handle that arrives after the stream was stopped', async () => {
    let resolveOpen!: (h: number) => void;
    const closed: number[] = [];
    const loop = new StreamLoop({
      open: () => new Promise((r) => (resolveOpen = r)),
      write: () => Promise.reject(new Error('gone')),
      close: async (h) => void closed.push(h),
      compose: () => frameWith(0),
      now: () => 0,
      sleep: () => new Promise(() => undefined),
      setInterval: () => 1,
      clearInterval: () => undefined,
      onFps: () => undefined,
      targetFps: () => 30,
    });
    loop.start('dev', 5);
    await new Promise((r) => setTimeout(r, 0));
    expect(closed).toEqual([5]);
    expect(loop.stop()).toBe(0);
    resolveOpen(6);
    await new Promise((r) => setTimeout(r, 0));
    expect(closed).toEqual([5, 6]);
  });

  it('the watchdog starts a new loop that shares the open in flight', async () => {
    let opens = 0;
    let t = 0;
    const intervals: (() => void)[] = [];
    const loop = new StreamLoop({
      open: () => (opens++, new Promise(() => undefined)),
      write: () => Promise.reject(new Error('gone')),
      close: async () => undefined,
      compose: () => frameWith(0),
      now: () => t,
      sleep: () => new Promise(() => undefined),
      setInterval: (cb) => intervals.push(cb),
      clearInterval: () => undefined,
      onFps: () => undefined,
      targetFps: () => 30,
    });
    loop.start('dev', 5);
    await new Promise((r) => setTimeout(r, 0));
    const gen = loop.generation;
    t = WATCHDOG_MS + 1;
    intervals[0]?.();
    await new Promise((r) => setTimeout(r, 0));
    expect(loop.generation).toBe(gen + 1);
    expect(opens).toBe(1);
  });
});

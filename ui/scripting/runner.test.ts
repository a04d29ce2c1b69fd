import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ToWorker } from './protocol';
import { DEADLINE_GRACE_MS, FRAME_DEADLINE_MS, ScriptRunner, WORKER_BOOT_LIMIT_MS, type WorkerLike } from './runner';

/** A worker that answers LED runs by filling every byte with the source length, or hangs on "hang". */
class FakeWorker implements WorkerLike {
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  terminated = false;
  seen: ToWorker[] = [];
  postMessage(message: unknown): void {
    const m = message as ToWorker;
    this.seen.push(m);
    if (m.op === 'run' && m.target === 'leds') {
      if (m.src.includes('hang')) return;
      const leds = new Uint8Array(m.inputs.n * 3).fill(m.src.length);
      queueMicrotask(() =>
        this.onmessage?.({
          data: { id: m.id, kind: 'run', status: 'ok', leds, error: null, line: null, params: null, ms: 1 },
        } as MessageEvent),
      );
    }
    if (m.op === 'reset')
      queueMicrotask(() => this.onmessage?.({ data: { id: m.id, kind: 'reset', closeErrors: [] } } as MessageEvent));
  }
  terminate(): void {
    this.terminated = true;
  }
}

const inputs = { n: 3, t: 0, frame: 0, now: 0, freq: null, wave: null, keys: [], gsi: null, params: {} };

describe('ScriptRunner', () => {
  let workers: FakeWorker[];
  let trusted: Set<string>;
  let runner: ScriptRunner;
  beforeEach(() => {
    vi.useFakeTimers();
    workers = [];
    trusted = new Set(['abc', 'hang', 'hang2']);
    runner = new ScriptRunner({
      makeWorker: () => {
        const w = new FakeWorker();
        workers.push(w);
        return w;
      },
      isTrusted: (s) => trusted.has(s),
    });
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ['   \n', 'empty'],
    ['evil', 'untrusted'],
  ])('%j gives dark LEDs without a worker (%s)', async (src, status) => {
    const out = await runner.runLeds(src, 'k', inputs);
    expect(out.status).toBe(status);
    expect([...(out.leds ?? [])]).toEqual([0, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(workers).toHaveLength(0);
  });

  it('returns the worker’s bytes', async () => {
    const out = await runner.runLeds('abc', 'k', inputs);
    expect(out.status).toBe('ok');
    expect([...(out.leds ?? [])]).toEqual(Array(9).fill(3));
  });

  it('ends an overrunning worker, keeps that source off until re-enabled, and recovers', async () => {
    const pending = runner.runLeds('hang', 'k', inputs);
    await vi.advanceTimersByTimeAsync(FRAME_DEADLINE_MS - 1);
    expect(workers[0]?.terminated).toBe(false);
    await vi.advanceTimersByTimeAsync(1 + DEADLINE_GRACE_MS);
    const out = await pending;
    expect(out.status).toBe('timeout');
    expect([...(out.leds ?? [])]).toEqual(Array(9).fill(0));
    expect(workers[0]?.terminated).toBe(true);
    expect(runner.timeouts).toBe(1);

    // The same text does not reach a worker again.
    expect((await runner.runLeds('hang', 'k', inputs)).status).toBe('stopped');
    expect(workers).toHaveLength(1);

    // Another text runs on a fresh worker.
    expect((await runner.runLeds('abc', 'k', inputs)).status).toBe('ok');
    expect(workers).toHaveLength(2);

    // Switching it on again lets the stopped text run (and overrun) once more.
    runner.reenable();
    const again = runner.runLeds('hang2', 'k', inputs);
    await vi.advanceTimersByTimeAsync(FRAME_DEADLINE_MS + DEADLINE_GRACE_MS);
    expect((await again).status).toBe('timeout');
    expect(workers[1]?.terminated).toBe(true);
  });

  it('takes an answer the page only sees just after the deadline (a stalled page)', async () => {
    const late = runner.runLeds('hang', 'k', inputs);
    await vi.advanceTimersByTimeAsync(FRAME_DEADLINE_MS);
    const w = workers[0];
    const id = w?.seen[0]?.id;
    w?.onmessage?.({
      data: {
        id,
        kind: 'run',
        status: 'ok',
        leds: new Uint8Array(9).fill(5),
        error: null,
        line: null,
        params: null,
        ms: 1,
      },
    } as MessageEvent);
    expect((await late).status).toBe('ok');
    await vi.advanceTimersByTimeAsync(DEADLINE_GRACE_MS);
    expect(w?.terminated).toBe(false);
    expect(runner.timeouts).toBe(0);
  });

  it('runs one frame at a time', async () => {
    const a = runner.runLeds('abc', 'k', inputs);
    const b = runner.runLeds('abc', 'k', inputs);
    expect(workers[0]?.seen ?? []).toHaveLength(0);
    await a;
    await b;
    expect(workers[0]?.seen.map((m) => m.id)).toEqual([1, 2]);
  });

  describe('a worker that announces itself', () => {
    let announce: (() => void)[];
    beforeEach(() => {
      announce = [];
      runner = new ScriptRunner({
        makeWorker: () => {
          const w = new FakeWorker();
          workers.push(w);
          announce.push(() => w.onmessage?.({ data: { id: 0, kind: 'ready' } } as MessageEvent));
          return w;
        },
        isTrusted: (s) => trusted.has(s),
        announcesReady: true,
      });
    });

    it('gets no frame before it is ready, and a slow start is not an overrun', async () => {
      const pending = runner.runLeds('abc', 'k', inputs);
      await vi.advanceTimersByTimeAsync(FRAME_DEADLINE_MS * 4);
      expect(workers[0]?.seen).toEqual([]);
      expect(workers[0]?.terminated).toBe(false);
      announce[0]?.();
      expect((await pending).status).toBe('ok');
      expect(runner.timeouts).toBe(0);
    });

    it('still ends an overrun once ready, after the deadline and not before', async () => {
      const pending = runner.runLeds('hang', 'k', inputs);
      await vi.advanceTimersByTimeAsync(1000);
      announce[0]?.();
      await vi.advanceTimersByTimeAsync(FRAME_DEADLINE_MS - 1);
      expect(workers[0]?.terminated).toBe(false);
      await vi.advanceTimersByTimeAsync(1 + DEADLINE_GRACE_MS);
      expect((await pending).status).toBe('timeout');
      expect(workers[0]?.terminated).toBe(true);
    });

    it('is ended when it never announces itself', async () => {
      const pending = runner.runLeds('abc', 'k', inputs);
      await vi.advanceTimersByTimeAsync(WORKER_BOOT_LIMIT_MS);
      expect((await pending).status).toBe('timeout');
      expect(workers[0]?.terminated).toBe(true);
    });
  });

  it('a reset without a worker starts none', async () => {
    expect(await runner.reset(null)).toEqual([]);
    expect(workers).toHaveLength(0);
  });
});

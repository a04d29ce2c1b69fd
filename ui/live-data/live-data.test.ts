import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';
import { wrapHostIpc, type InjectedHostIpc, type TypedHostIpc } from '../src/host/ipc';
import { BackgroundTimer } from '../services/background-timer';
import { SharedAudioCapture } from './audio';
import { SharedGameState } from './game-state';
import { LIVE_POLL_MS, SharedPoller } from './pollers';

/** A host that records commands; `fail` names commands that reject; `hold` keeps reads pending. */
function fakeHost(opts: { fail?: Set<string> } = {}) {
  const calls: string[] = [];
  const listeners = new Map<string, (e: { event: string; payload: unknown }) => void>();
  let pendingRead: ((v: unknown) => void) | null = null;
  const raw: InjectedHostIpc = {
    invoke(cmd, args) {
      calls.push(args && Object.keys(args).length ? `${cmd} ${JSON.stringify(args)}` : cmd);
      if (opts.fail?.has(cmd)) return Promise.reject(new Error(`${cmd} failed`));
      if (cmd === 'audio_capture_read') return new Promise((r) => (pendingRead = r));
      return Promise.resolve(null);
    },
    listen(event, cb) {
      calls.push(`listen ${event}`);
      listeners.set(event, cb);
      return Promise.resolve(() => {
        calls.push(`unlisten ${event}`);
        listeners.delete(event);
      });
    },
    unlisten: () => undefined,
    emit: () => Promise.resolve(null),
    channel: () => ({ id: 1, close: () => undefined }),
  };
  const ipc: TypedHostIpc = wrapHostIpc(raw);
  return {
    ipc: () => ipc,
    calls,
    emit: (event: string, payload: unknown) => listeners.get(event)?.({ event, payload }),
    answerRead: (spectrum: number[], wave: number[]) => pendingRead?.({ spectrum, wave }),
  };
}

describe('shared audio capture', () => {
  it('two holders do not stop each other; the last release stops', async () => {
    const host = fakeHost();
    const audio = new SharedAudioCapture(host.ipc);
    const a = audio.acquire(null);
    const b = audio.acquire('');
    a.release();
    a.release();
    await audio.settled();
    expect(host.calls).toEqual(['audio_capture_start {"deviceName":null}']);
    b.release();
    await audio.settled();
    expect(host.calls.at(-1)).toBe('audio_capture_stop');
    expect(audio.running.value).toBe(false);
  });

  it('a device change restarts the capture there', async () => {
    const host = fakeHost();
    const audio = new SharedAudioCapture(host.ipc);
    const a = audio.acquire(null);
    a.setDevice('Speakers');
    a.setDevice('Speakers');
    await audio.settled();
    expect(host.calls).toEqual([
      'audio_capture_start {"deviceName":null}',
      'audio_capture_stop',
      'audio_capture_start {"deviceName":"Speakers"}',
    ]);
  });

  it('keeps one read in flight and takes its answer', async () => {
    const host = fakeHost();
    const audio = new SharedAudioCapture(host.ipc);
    audio.acquire(null);
    await audio.settled();
    audio.requestRead();
    audio.requestRead();
    expect(host.calls.filter((c) => c === 'audio_capture_read')).toHaveLength(1);
    host.answerRead([1, 2], [128]);
    await vi.waitFor(() => expect(audio.latest.value?.freq).toEqual(Uint8Array.from([1, 2])));
    audio.requestRead();
    expect(host.calls.filter((c) => c === 'audio_capture_read')).toHaveLength(2);
  });

  it('a failed start leaves it stopped and is tried again by the next holder', async () => {
    const fail = new Set(['audio_capture_start']);
    const host = fakeHost({ fail });
    const audio = new SharedAudioCapture(host.ipc);
    audio.acquire(null);
    await audio.settled();
    expect(audio.running.value).toBe(false);
    fail.clear();
    audio.acquire(null);
    await audio.settled();
    expect(audio.running.value).toBe(true);
  });
});

describe('shared game-state receiver', () => {
  it('subscribes before starting, restarts on a port change, stops with the last holder', async () => {
    const host = fakeHost();
    const port = ref(3000);
    const gsi = new SharedGameState(port, host.ipc);
    expect(await gsi.acquire()).toBe(true);
    expect(await gsi.acquire()).toBe(true);
    host.emit('gsi-update', { player: 1 });
    expect(gsi.latest.value).toEqual({ player: 1 });
    port.value = 4000;
    await nextTick();
    gsi.release();
    await vi.waitFor(() => expect(host.calls).toContain('gsi_start {"port":4000}'));
    expect(host.calls).not.toContain('gsi_stop');
    gsi.release();
    await vi.waitFor(() => expect(host.calls.at(-1)).toBe('unlisten gsi-update'));
    expect(host.calls).toEqual([
      'listen gsi-update',
      'gsi_start {"port":3000}',
      'gsi_start {"port":4000}',
      'gsi_stop',
      'unlisten gsi-update',
    ]);
    expect(gsi.latest.value).toBeNull();
  });

  it('a failed start drops the reference', async () => {
    const host = fakeHost({ fail: new Set(['gsi_start']) });
    const gsi = new SharedGameState(ref(3000), host.ipc);
    expect(await gsi.acquire()).toBe(false);
    expect(gsi.holders).toBe(0);
    expect(host.calls.at(-1)).toBe('unlisten gsi-update');
  });
});

describe('shared pollers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks at most once per second while held, by anyone', async () => {
    let asks = 0;
    const host = fakeHost();
    const poller = new SharedPoller(() => Promise.resolve(++asks), host.ipc, new BackgroundTimer(() => null));
    const r1 = poller.acquire();
    const r2 = poller.acquire();
    await vi.advanceTimersByTimeAsync(LIVE_POLL_MS * 3 + 10);
    expect(asks).toBe(4);
    expect(poller.latest.value).toBe(4);
    r1();
    r1();
    await vi.advanceTimersByTimeAsync(LIVE_POLL_MS);
    expect(asks).toBe(5);
    r2();
    await vi.advanceTimersByTimeAsync(LIVE_POLL_MS * 3);
    expect(asks).toBe(5);
  });
});

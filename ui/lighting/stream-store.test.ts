import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive } from 'vue';
import type { ToWorker } from '../scripting/protocol';
import { ScriptRunner, type WorkerLike } from '../scripting/runner';
import { resetScriptTrustForTests, scriptTrust } from '../scripting/trust';
import { BackgroundTimer } from '../services/background-timer';
import { useToastStore } from '../services/toast';
import { createStreamStore, LED_BATCH_FRAMES, type StreamDeps, type StreamStoreConfig } from './stream-store';
import { defaultTemplate, normaliseScripts, parseScriptFile, scriptFileName, scriptFileText } from './scripts';

/** Answers runs with dark LEDs (taking the time a `// N ms` line in the source says) and resets with no errors. */
function answeringWorker(): WorkerLike {
  const w: WorkerLike = {
    onmessage: null,
    onerror: null,
    terminate: () => undefined,
    postMessage(message: unknown) {
      const m = message as ToWorker;
      const data =
        m.op === 'run' && m.target === 'leds'
          ? {
              id: m.id,
              kind: 'run',
              status: 'ok',
              leds: new Uint8Array(m.inputs.n * 3 * (m.count ?? 1)),
              error: null,
              line: null,
              params: null,
              ms: Number(/\/\/ (\d+) ms/.exec(m.src)?.[1] ?? 0),
            }
          : { id: m.id, kind: 'reset', closeErrors: [] };
      queueMicrotask(() => w.onmessage?.({ data } as MessageEvent));
    },
  };
  return w;
}

const V3: StreamStoreConfig = { id: 'v3-led-stream', storageKey: 'veltrix:v3-led-stream:v1', leds: 7, live: true };

function fakeDeps() {
  const log: string[] = [];
  const world = reactive({
    devices: [{ stableId: 'dev-1', serial: 'SN1', connected: true }],
    session: true,
    startFails: false,
  });
  let release: (() => void) | null = null;
  let holdStart = false;
  const deps: StreamDeps = {
    commands: {
      startLedStream: (_id, quiet) => {
        log.push(quiet ? 'start (quiet)' : 'start');
        if (holdStart) return new Promise<void>((r) => (release = r));
        return world.startFails ? Promise.reject(new Error('refused')) : Promise.resolve();
      },
      stopLedStream: () => (log.push('stop'), Promise.resolve()),
      sendLedFrame: () => Promise.resolve(),
      hasSession: () => world.session,
      isUploadingImage: () => false,
      suspectLost: () => undefined,
    },
    sessions: null,
    desktop: true,
    timer: new BackgroundTimer(() => null),
    now: () => Date.now(),
    makeRunner: () => new ScriptRunner({ makeWorker: answeringWorker, isTrusted: () => true }),
    devices: () => world.devices,
    audio: {
      acquire: (name) => {
        log.push(`audio on ${name ?? 'default'}`);
        return {
          setDevice: (n) => log.push(`audio device ${n ?? 'default'}`),
          release: () => log.push('audio off'),
        };
      },
      requestRead: () => undefined,
      latest: () => null,
      listDevices: () => Promise.resolve(['Speakers']),
    },
    keys: { acquire: () => log.push('keys on'), release: () => log.push('keys off'), current: () => [] },
    gsi: null,
  };
  return { deps, log, world, holdStart: (on: boolean) => (holdStart = on), releaseStart: () => release?.() };
}

describe('stream store', () => {
  beforeEach(() => {
    localStorage.clear();
    resetScriptTrustForTests();
    setActivePinia(createPinia());
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('runs one start at a time and keeps start/stop in order', async () => {
    const f = fakeDeps();
    f.world.devices = [];
    const s = createStreamStore(V3, f.deps);
    f.holdStart(true);
    const a = s.start('dev-1');
    const b = s.start('dev-1');
    const c = s.stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.log).toEqual(['start']);
    f.holdStart(false);
    f.releaseStart();
    expect(await a).toBe(true);
    expect(await b).toBe(true);
    await c;
    expect(f.log).toEqual(['start', 'stop']);
    expect(s.streaming.value).toBe(false);
  });

  it('a manual stop forgets the device; a device that leaves keeps its auto-stream entry', async () => {
    const f = fakeDeps();
    const s = createStreamStore(V3, f.deps);
    await vi.advanceTimersByTimeAsync(0);
    // Auto-stream does nothing until the device was streamed once.
    expect(f.log).toEqual([]);
    await s.start('dev-1');
    expect(s.autoStreamSns.value).toEqual(['SN1']);
    f.world.session = false;
    f.world.devices = [{ stableId: 'dev-1', serial: 'SN1', connected: false }];
    await vi.advanceTimersByTimeAsync(10);
    expect(s.streaming.value).toBe(false);
    expect(f.log).not.toContain('stop');
    expect(s.autoStreamSns.value).toEqual(['SN1']);
    // It comes back: the stream resumes on its own.
    f.world.session = true;
    f.world.devices = [{ stableId: 'dev-1', serial: 'SN1', connected: true }];
    await vi.advanceTimersByTimeAsync(10);
    expect(s.streaming.value).toBe(true);
    await s.stopManual();
    expect(s.autoStreamSns.value).toEqual([]);
    expect(f.log.at(-1)).toBe('stop');
  });

  it('auto-stream retries with a growing wait; only the first failure is recorded', async () => {
    localStorage.setItem(V3.storageKey, JSON.stringify({ autoStreamSns: ['SN1'] }));
    const f = fakeDeps();
    f.world.startFails = true;
    createStreamStore(V3, f.deps);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.log).toEqual(['start']);
    await vi.advanceTimersByTimeAsync(1000 + 2000 + 4000 + 10);
    expect(f.log).toEqual(['start', 'start (quiet)', 'start (quiet)', 'start (quiet)']);
    await vi.advanceTimersByTimeAsync(60000);
    // 8 s, 16 s, then at most 30 s apart.
    expect(f.log.length).toBe(4 + 3);
  });

  it('holds audio and key references only while streaming a script that wants them', async () => {
    const f = fakeDeps();
    f.world.devices = [];
    const s = createStreamStore(V3, f.deps);
    s.effect.value = 'script';
    s.setScriptSrc('// USE_KEYS USE_AUDIO\napi.set(0, 1, 2, 3);');
    await nextTick();
    expect(f.log).toEqual([]);
    await s.start('dev-1');
    await nextTick();
    expect(f.log).toEqual(['start', 'audio on default', 'keys on']);
    s.audioDevice.value = 'Speakers';
    await nextTick();
    expect(f.log.at(-1)).toBe('audio device Speakers');
    s.setScriptSrc('api.set(0, 1, 2, 3);');
    await nextTick();
    expect(f.log.slice(-2)).toEqual(['audio off', 'keys off']);
    await s.stop();
  });

  it('time-only sources go to the stream session in paced batches; keys, audio and game state frame by frame', async () => {
    type Setup = (s: ReturnType<typeof createStreamStore>) => void;
    const script =
      (src: string): Setup =>
      (s) => {
        s.effect.value = 'script';
        s.setScriptSrc(src);
      };
    const cases: [string, Setup, number][] = [
      ['static', (s) => (s.effect.value = 'static'), LED_BATCH_FRAMES],
      ['rainbow', (s) => (s.effect.value = 'rainbow'), LED_BATCH_FRAMES],
      ['breathing', (s) => (s.effect.value = 'breathing'), LED_BATCH_FRAMES],
      ['audio', (s) => (s.effect.value = 'audio'), 1],
      ['a script of time alone', script('api.set(0, api.t % 256, 0, 0);'), LED_BATCH_FRAMES],
      ['a script slower than the batch limit', script('// 30 ms\napi.set(0, 1, 0, 0);'), 1],
      ['a USE_KEYS script', script('// USE_KEYS\napi.set(0, 1, 0, 0);'), 1],
      ['a USE_AUDIO script', script('// USE_AUDIO\napi.set(0, 1, 0, 0);'), 1],
      ['a GSI script', script('// GSI\napi.set(0, 1, 0, 0);'), 1],
    ];
    for (const [what, setup, batch] of cases) {
      localStorage.clear();
      const f = fakeDeps();
      f.world.devices = [];
      const writes: number[] = [];
      f.deps.sessions = {
        open: () => Promise.resolve(1),
        writeFrame: () => (writes.push(1), Promise.resolve()),
        writeFrames: (_h, frames) => (writes.push(frames.length), Promise.resolve()),
        close: () => Promise.resolve(),
      };
      const s = createStreamStore(V3, f.deps);
      setup(s);
      await s.start('dev-1');
      await vi.advanceTimersByTimeAsync(1500);
      await s.stop();
      // A script's first second runs frame by frame, until its time per frame is known.
      if (what.includes('script')) expect(writes[0], what).toBe(1);
      expect(writes.slice(-5), what).toEqual(Array(5).fill(batch));
    }
  });

  it('the preview shows a paced batch frame by frame, as the keypad does', async () => {
    const f = fakeDeps();
    f.world.devices = [];
    const batches: { frames: Uint8Array[]; at: number }[] = [];
    f.deps.sessions = {
      open: () => Promise.resolve(1),
      writeFrame: () => Promise.resolve(),
      writeFrames: (_h, frames) => (batches.push({ frames, at: Date.now() }), Promise.resolve()),
      close: () => Promise.resolve(),
    };
    const s = createStreamStore(V3, f.deps);
    s.effect.value = 'rainbow';
    await s.start('dev-1');
    await vi.advanceTimersByTimeAsync(1);
    const first = batches[0];
    if (!first) throw new Error('no batch written');
    expect(new Set(first.frames.map((x) => x.join())).size).toBe(LED_BATCH_FRAMES);
    for (const i of [0, 1, 2]) {
      await vi.advanceTimersByTimeAsync(first.at + i * (1000 / 60) + 2 - Date.now());
      expect(batches).toHaveLength(1);
      expect(s.latestFrame()).toBe(first.frames[i]);
    }
    await s.stop();
  });

  it('shows the script time as the mean of many coarse readings, once a second, per source', async () => {
    const f = fakeDeps();
    // A clock in whole milliseconds: one frame in eight reads 1 ms, the others 0.
    let n = 0;
    let reading = (): number => (n++ % 8 === 0 ? 1 : 0);
    f.deps.makeRunner = () =>
      new ScriptRunner({
        isTrusted: () => true,
        makeWorker: () => {
          const w: WorkerLike = {
            onmessage: null,
            onerror: null,
            terminate: () => undefined,
            postMessage(message: unknown) {
              const m = message as Extract<ToWorker, { op: 'run' }>;
              const data = {
                id: m.id,
                kind: 'run',
                status: 'ok',
                leds: new Uint8Array(21),
                error: null,
                line: null,
                params: null,
                ms: reading(),
              };
              queueMicrotask(() => w.onmessage?.({ data } as MessageEvent));
            },
          };
          return w;
        },
      });
    const s = createStreamStore(V3, f.deps);
    s.effect.value = 'script';
    s.setScriptSrc('api.set(0, 1, 1, 1);');
    const shown: (number | null)[] = [];
    const frames = async (count: number) => {
      for (let i = 0; i < count; i++) {
        await s.computeFrame();
        shown.push(s.scriptMs.value);
        await vi.advanceTimersByTimeAsync(16);
      }
    };
    await frames(40);
    // Not a single reading: nothing until a second of frames is in.
    expect(shown.every((v) => v === null)).toBe(true);
    await frames(200);
    expect(s.scriptMs.value).toBeCloseTo(0.125, 2);
    expect(new Set(shown.filter((v) => v !== null)).size).toBeLessThanOrEqual(4);
    // Another source starts its own mean.
    reading = () => 0.5;
    s.setScriptSrc('api.set(0, 2, 2, 2);');
    await frames(5);
    expect(s.scriptMs.value).toBeNull();
    await frames(70);
    expect(s.scriptMs.value).toBeCloseTo(0.5, 5);
  });

  it('trusts edits, drops the replaced text, and leaves imports untrusted until reviewed', () => {
    const f = fakeDeps();
    const s = createStreamStore(V3, f.deps);
    const trust = scriptTrust();
    expect(s.scriptTrusted.value).toBe(true);
    s.setScriptSrc('api.set(0, 9, 9, 9);');
    s.setScriptSrc('api.set(0, 9, 9, 99);');
    expect(trust.has('api.set(0, 9, 9, 9);')).toBe(false);
    expect(trust.has(defaultTemplate(true))).toBe(true);
    const imported = s.importScriptJson(
      JSON.stringify({ format: 'veltrix-led-script', version: 1, name: 'x', src: 'api.set(1, 1, 1, 1);' }),
    );
    expect(imported?.name).toBe('x');
    expect(s.activeScriptId.value).toBe(imported?.id);
    expect(s.scriptTrusted.value).toBe(false);
    expect(useToastStore().toasts.at(-1)?.message).toBe('已导入「x」（审阅并启用后运行）');
    s.trustActive();
    expect(s.scriptTrusted.value).toBe(true);
    // Editing an imported script trusts it as well.
    s.importScriptJson(JSON.stringify({ format: 'veltrix-led-script', src: 'api.set(2, 1, 1, 1);' }));
    expect(s.scriptTrusted.value).toBe(false);
    s.setScriptSrc('api.set(2, 1, 1, 2);');
    expect(s.scriptTrusted.value).toBe(true);
  });

  it('manages the list: duplicate, remove (never the last), activation of the one before', () => {
    const f = fakeDeps();
    const s = createStreamStore(V3, f.deps);
    const first = s.activeScript.value;
    s.setScriptParam('speed', 80);
    const dup = s.duplicateActive();
    expect(dup.name).toBe('默认 copy');
    expect(dup.params).toEqual({ speed: 80 });
    const third = s.addScript();
    expect(s.scripts.value.map((x) => x.id)).toEqual([first.id, dup.id, third.id]);
    expect(s.removeScript(third.id)).toBe(true);
    expect(s.activeScriptId.value).toBe(dup.id);
    expect(s.removeScript(dup.id)).toBe(true);
    expect(s.removeScript(first.id)).toBe(false);
    expect(s.scripts.value).toHaveLength(1);
  });

  it('persists one JSON object after every change', async () => {
    const f = fakeDeps();
    const s = createStreamStore(V3, f.deps);
    s.color.value = '#ff8000';
    s.effect.value = 'static';
    await nextTick();
    const saved = JSON.parse(localStorage.getItem(V3.storageKey) ?? '{}') as Record<string, unknown>;
    expect(saved).toMatchObject({ effect: 'static', color: '#ff8000', speed: 50, audioDevice: '', autoStreamSns: [] });
    expect(Array.isArray(saved.scripts)).toBe(true);
  });
});

describe('stored scripts and script files', () => {
  const T = 'template';
  it.each([
    {
      name: 'older inline form',
      stored: { scriptSrc: 'a', scriptParams: { x: 1 } },
      want: [{ name: '默认', src: 'a', params: { x: 1 } }],
    },
    { name: 'nothing stored', stored: {}, want: [{ name: '默认', src: T, params: {} }] },
    {
      name: 'unusable fields',
      stored: { scripts: [{ id: '', name: 5, src: 7, params: [1] }, null] },
      want: [
        { name: 'Script', src: T, params: {} },
        { name: 'Script', src: T, params: {} },
      ],
    },
    {
      name: '__proto__ in params is dropped',
      stored: JSON.parse(
        '{"scripts": [{"id": "a", "name": "n", "src": "s", "params": {"__proto__": {"x": 1}, "y": 2}}]}',
      ),
      want: [{ name: 'n', src: 's', params: { y: 2 } }],
    },
  ])('$name', ({ stored, want }) => {
    const out = normaliseScripts(stored as Record<string, unknown>, T);
    expect(out.scripts.map(({ name, src, params }) => ({ name, src, params }))).toEqual(want);
    expect(out.scripts.every((s) => s.id !== '')).toBe(true);
    expect(out.activeScriptId).toBe(out.scripts[0]?.id);
  });

  it('gives duplicate ids new ones and keeps a valid active id', () => {
    const out = normaliseScripts(
      {
        scripts: [
          { id: 'a', src: '1' },
          { id: 'a', src: '2' },
          { id: 'b', src: '3' },
        ],
        activeScriptId: 'b',
      },
      T,
    );
    expect(new Set(out.scripts.map((s) => s.id)).size).toBe(3);
    expect(out.activeScriptId).toBe('b');
  });

  it.each([
    ['not json', null],
    ['[]', null],
    ['{"format": "veltrix-led-script", "src": 5}', null],
    ['{"format": "other", "src": "x"}', null],
    ['{"format": "veltrix-led-script", "src": "x"}', { name: 'Imported', src: 'x', params: {} }],
    [
      '{"format": "veltrix-led-script", "src": "x", "name": "n", "params": [1, 2]}',
      { name: 'n', src: 'x', params: {} },
    ],
    [
      '{"format": "veltrix-led-script", "src": "x", "params": {"__proto__": {"p": 1}, "a": 1}}',
      { name: 'Imported', src: 'x', params: { a: 1 } },
    ],
  ])('import %s', (text, want) => {
    const got = parseScriptFile(text);
    expect(got).toEqual(want);
    if (got) expect(Object.getPrototypeOf(got.params)).toBe(Object.prototype);
  });

  it('writes a pretty-printed file that reads back', () => {
    const text = scriptFileText({ id: 'i', name: 'n', src: 's', params: { a: 1 } });
    expect(text).toBe(
      '{\n  "format": "veltrix-led-script",\n  "version": 1,\n  "name": "n",\n  "src": "s",\n  "params": {\n    "a": 1\n  }\n}',
    );
    expect(parseScriptFile(text)).toEqual({ name: 'n', src: 's', params: { a: 1 } });
  });

  it.each([
    ['My script!', 'My_script_.json'],
    ['a/b\\c', 'a_b_c.json'],
    ['', 'led-script.json'],
    ['v1.2-x_y', 'v1.2-x_y.json'],
  ])('file name of %j', (name, want) => {
    expect(scriptFileName(name)).toBe(want);
  });
});

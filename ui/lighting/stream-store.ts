// The lighting-stream stores, one per model family: persisted effect settings and scripts, the
// frame loop with its hooks (audio, key states, game state) and, on the V3, auto-stream.
import { computed, ref, toRaw, watch } from 'vue';
import type { ScriptRunner } from '../scripting/runner';
import { scriptMarkers, type ParamDecl } from '../scripting/core';
import { scriptTrust } from '../scripting/trust';
import { tr } from '../i18n';
import { saveTextFile } from '../services/save-file';
import { useToastStore } from '../services/toast';
import type { AudioLease } from '../live-data/audio';
import { builtinFrame, STREAM_EFFECTS, type StreamEffect } from './effects';
import { FRAME_INTERVAL_MS, LedStreamEngine, type EngineTimer, type LedCommands, type StreamSessions } from './engine';
import {
  defaultTemplate,
  DEFAULT_SCRIPT_NAME,
  newScriptId,
  normaliseScripts,
  parseScriptFile,
  SAMPLE_SCRIPTS,
  scriptFileName,
  scriptFileText,
  type LedScript,
} from './scripts';

export const AUTO_STREAM_RETRY_FIRST_MS = 1000;
export const AUTO_STREAM_RETRY_MAX_MS = 30000;
/** The shown script time is the mean of this many frames (30 s at 60 fps), published once a second. */
export const SCRIPT_MS_SAMPLES = 1800;
export const SCRIPT_MS_PUBLISH_MS = 1000;
/** Frames per paced write for time-only sources: 100 ms at 60 fps (a change shows within it). */
export const LED_BATCH_FRAMES = 6;
/** A script slower than this per frame runs frame by frame (a batch shares one deadline). */
export const BATCH_SCRIPT_MS = 20;

/**
 * Mean script time over the last frames. The worker's clock may tick in whole milliseconds: one
 * frame then reads 0 or 1 ms, and only the mean over many frames (whose start falls anywhere
 * between ticks) comes out as the real figure.
 */
export class ScriptTimeMean {
  private readonly samples = new Float64Array(SCRIPT_MS_SAMPLES);
  private next = 0;
  private count = 0;
  private sum = 0;

  add(ms: number): void {
    if (this.count === this.samples.length) this.sum -= this.samples[this.next] ?? 0;
    else this.count++;
    this.samples[this.next] = ms;
    this.sum += ms;
    this.next = (this.next + 1) % this.samples.length;
  }

  get mean(): number | null {
    return this.count === 0 ? null : Math.max(0, this.sum / this.count);
  }

  clear(): void {
    this.next = 0;
    this.count = 0;
    this.sum = 0;
  }
}

export interface StreamStoreConfig {
  id: 'v3-led-stream' | 'v2-led-stream' | 'v2se-led-stream';
  storageKey: string;
  leds: number;
  /** Live keys, game state and auto-stream (the V3). */
  live: boolean;
}

/** A device the store may stream to. */
export interface StreamDevice {
  stableId: string;
  /** Serial number, or the stable id for a device without one. */
  serial: string;
  connected: boolean;
}

export interface StreamDeps {
  commands: LedCommands;
  sessions: StreamSessions | null;
  desktop: boolean;
  timer: EngineTimer;
  now: () => number;
  makeRunner: () => ScriptRunner;
  devices: () => StreamDevice[];
  audio: {
    acquire(name: string | null): AudioLease;
    requestRead(): void;
    latest(): { freq: Uint8Array; wave: Uint8Array } | null;
    listDevices(): Promise<string[]>;
  } | null;
  keys: { acquire(): void; release(): void; current(): boolean[] } | null;
  gsi: { acquire(): Promise<boolean>; release(): void; latest(): unknown } | null;
}

interface Persisted {
  effect: StreamEffect;
  color: string;
  speed: number;
  audioDevice: string;
  scripts: LedScript[];
  activeScriptId: string;
  autoStreamSns?: string[];
}

function readStored(key: string): Record<string, unknown> {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(key) ?? '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

export function createStreamStore(config: StreamStoreConfig, deps: StreamDeps) {
  const template = defaultTemplate(config.live);
  const trust = scriptTrust();
  const toasts = useToastStore();

  const stored = readStored(config.storageKey);
  const effect = ref<StreamEffect>(
    STREAM_EFFECTS.includes(stored.effect as StreamEffect) ? (stored.effect as StreamEffect) : 'rainbow',
  );
  const color = ref(typeof stored.color === 'string' ? stored.color : '#00ffff');
  const speed = ref(
    typeof stored.speed === 'number' && Number.isFinite(stored.speed) ? Math.min(100, Math.max(0, stored.speed)) : 50,
  );
  const audioDevice = ref(typeof stored.audioDevice === 'string' ? stored.audioDevice : '');
  const initial = normaliseScripts(stored, template);
  const scripts = ref<LedScript[]>(initial.scripts);
  const activeScriptId = ref(initial.activeScriptId);
  const autoStreamSns = ref<string[]>(
    Array.isArray(stored.autoStreamSns) ? stored.autoStreamSns.filter((s): s is string => typeof s === 'string') : [],
  );

  trust.migrateLegacy(
    config.id,
    scripts.value.map((s) => s.src),
  );
  trust.pin(template);

  function persist(): void {
    const out: Persisted = {
      effect: effect.value,
      color: color.value,
      speed: speed.value,
      audioDevice: audioDevice.value,
      scripts: scripts.value,
      activeScriptId: activeScriptId.value,
      ...(config.live ? { autoStreamSns: autoStreamSns.value } : {}),
    };
    try {
      localStorage.setItem(config.storageKey, JSON.stringify(out));
    } catch {
      // storage full: settings hold for this session
    }
  }
  watch([effect, color, speed, audioDevice, scripts, activeScriptId, autoStreamSns], persist, { deep: true });

  const activeScript = computed(
    () => scripts.value.find((s) => s.id === activeScriptId.value) ?? (scripts.value[0] as LedScript),
  );
  const scriptSrc = computed(() => activeScript.value.src);
  const scriptParams = computed(() => activeScript.value.params);
  const markers = computed(() => scriptMarkers(scriptSrc.value));
  const isScript = computed(() => effect.value === 'script');
  const canUseAudio = computed(() => deps.desktop && deps.audio !== null);
  const wantsAudio = computed(
    () => canUseAudio.value && (effect.value === 'audio' || (isScript.value && markers.value.audio)),
  );
  const wantsKeys = computed(() => config.live && isScript.value && markers.value.keys);
  const wantsGsi = computed(() => config.live && deps.gsi !== null && isScript.value && markers.value.gsi);
  const scriptTrusted = computed(() => {
    void trust.version.value;
    return trust.has(scriptSrc.value);
  });

  // What the last frame showed, and what the script reported. The frame itself is not reactive:
  // the preview reads it when it draws, and nothing re-renders per frame.
  const streaming = ref(false);
  const fps = ref(0);
  // The frames of the last write: one, or a paced batch whose frames are shown one interval
  // apart from `sentAt`.
  let lastFrames: Uint8Array[] = [new Uint8Array(config.leds * 3)];
  let sentAt = 0;
  function latestFrame(): Uint8Array {
    const i = Math.floor((deps.now() - sentAt) / FRAME_INTERVAL_MS);
    return lastFrames[Math.max(0, Math.min(lastFrames.length - 1, i))] as Uint8Array;
  }
  const scriptError = ref<string | null>(null);
  const scriptErrorLine = ref<number | null>(null);
  const scriptTimedOut = ref(false);
  const scriptMs = ref<number | null>(null);
  const paramDecls = ref<ParamDecl[]>([]);
  const audioDevices = ref<string[]>([]);

  let runner: ScriptRunner | null = null;
  const runnerOf = () => (runner ??= deps.makeRunner());
  let frameNo = 0;

  const scriptTime = new ScriptTimeMean();
  let timedSrc = '';
  let msShownAt = 0;
  function recordScriptMs(src: string, ms: number): void {
    const now = deps.now();
    if (src !== timedSrc) {
      timedSrc = src;
      scriptTime.clear();
      scriptMs.value = null;
      msShownAt = now;
    }
    scriptTime.add(ms);
    // Shown once a second, so that a single coarse reading is never the figure.
    if (now - msShownAt < SCRIPT_MS_PUBLISH_MS) return;
    msShownAt = now;
    scriptMs.value = scriptTime.mean;
  }

  /** `count` frames `stepMs` apart, back to back (n × 3 bytes each). */
  async function runScript(count = 1, stepMs = 0): Promise<Uint8Array> {
    const s = activeScript.value;
    const audio = wantsAudio.value && audioLease ? deps.audio?.latest() : null;
    const frame = frameNo;
    frameNo += count;
    const out = await runnerOf().runLeds(
      s.src,
      config.id,
      {
        n: config.leds,
        t: deps.now(),
        frame,
        now: Date.now(),
        freq: audio?.freq ?? null,
        wave: audio?.wave ?? null,
        keys: wantsKeys.value && keysHeld ? (deps.keys?.current() ?? []) : [],
        gsi: wantsGsi.value && gsiHeld ? copy(deps.gsi?.latest() ?? null) : null,
        // The worker gets a structured clone anyway; the raw object spares a JSON round trip per frame.
        params: toRaw(s.params),
      },
      count,
      stepMs,
    );
    const dark = () => new Uint8Array(config.leds * 3 * count);
    // A frame that finishes after another script was chosen reports nothing for it.
    if (activeScript.value.src !== s.src) return out.leds ?? dark();
    scriptTimedOut.value = out.status === 'timeout' || out.status === 'stopped';
    if (scriptTimedOut.value) {
      scriptError.value = tr('lighting.script.timedOut', { ms: 250 });
      scriptErrorLine.value = null;
    } else if (out.status === 'compile-error' || out.status === 'run-error') {
      scriptError.value = out.error;
      scriptErrorLine.value = out.line;
    } else {
      scriptError.value = null;
      scriptErrorLine.value = null;
    }
    if (out.status === 'ok' || out.status === 'run-error') recordScriptMs(s.src, out.ms);
    if (out.params) paramDecls.value = out.params;
    return out.leds ?? dark();
  }

  /**
   * The next `count` frames of the current effect, `stepMs` apart (the loop's and the preview's):
   * one script run (one worker round trip) for all.
   */
  async function computeFrames(count: number, stepMs: number): Promise<Uint8Array[]> {
    if (audioLease) deps.audio?.requestRead();
    const size = config.leds * 3;
    if (isScript.value) {
      const all = await runScript(count, stepMs);
      return Array.from({ length: count }, (_, i) => all.subarray(i * size, (i + 1) * size));
    }
    const freq = effect.value === 'audio' && audioLease ? (deps.audio?.latest()?.freq ?? null) : null;
    const t = deps.now();
    frameNo += count;
    const kind = effect.value as Exclude<StreamEffect, 'script'>;
    return Array.from({ length: count }, (_, i) =>
      builtinFrame(kind, { n: config.leds, t: t + i * stepMs, speed: speed.value, colour: color.value, freq }),
    );
  }

  /** One frame of the current effect. */
  async function computeFrame(): Promise<Uint8Array> {
    return (await computeFrames(1, 0))[0] as Uint8Array;
  }

  // Sources that depend on time alone are computed a batch ahead and paced by the host: a script
  // frame then costs the page a fraction of a timer, a worker round trip and a host call. Keys,
  // audio and game state must answer the moment, and a slow script would reach the deadline.
  function batchFrames(): number {
    if (effect.value === 'audio') return 1;
    if (!isScript.value) return LED_BATCH_FRAMES;
    const m = markers.value;
    if (m.audio || m.keys || m.gsi) return 1;
    // Until a script's time is known (its first second) it runs frame by frame: a batch of a slow
    // one would overrun the deadline that a single frame keeps.
    return (scriptMs.value ?? Infinity) > BATCH_SCRIPT_MS ? 1 : LED_BATCH_FRAMES;
  }

  const engine = new LedStreamEngine({
    commands: deps.commands,
    sessions: deps.sessions,
    waitsForUploads: !deps.desktop,
    watchdog: config.live,
    timer: deps.timer,
    now: deps.now,
    computeFrame,
    batchFrames,
    computeFrames,
    onFrames: (frames, at) => {
      lastFrames = frames;
      sentAt = at;
    },
    onFps: (v) => (fps.value = v),
  });

  async function clearScriptState(): Promise<void> {
    frameNo = 0;
    if (runner) await runner.reset(config.id);
  }

  // Hooks held while streaming.
  let audioLease: AudioLease | null = null;
  let leaseDevice = '';
  let keysHeld = false;
  let gsiHeld = false;
  function syncHooks(): void {
    const on = streaming.value;
    if (on && wantsAudio.value && deps.audio) {
      if (!audioLease) audioLease = deps.audio.acquire(audioDevice.value || null);
      else if (leaseDevice !== audioDevice.value) audioLease.setDevice(audioDevice.value || null);
      leaseDevice = audioDevice.value;
    } else if (audioLease) {
      audioLease.release();
      audioLease = null;
    }
    if (on && wantsKeys.value && deps.keys) {
      if (!keysHeld) deps.keys.acquire();
      keysHeld = true;
    } else if (keysHeld) {
      deps.keys?.release();
      keysHeld = false;
    }
    if (on && wantsGsi.value && deps.gsi) {
      if (!gsiHeld) {
        gsiHeld = true;
        void deps.gsi.acquire().then((ok) => {
          if (!ok) gsiHeld = false;
        });
      }
    } else if (gsiHeld) {
      deps.gsi?.release();
      gsiHeld = false;
    }
  }
  watch([streaming, wantsAudio, wantsKeys, wantsGsi, audioDevice], syncHooks);

  // Start and stop run one at a time, in the order asked.
  let chain: Promise<unknown> = Promise.resolve();
  function serial<T>(fn: () => Promise<T>): Promise<T> {
    const next = chain.then(fn, fn);
    chain = next.catch(() => undefined);
    return next;
  }

  const serialOf = (stableId: string) => deps.devices().find((d) => d.stableId === stableId)?.serial ?? stableId;

  function doStart(stableId: string, quiet: boolean): Promise<boolean> {
    return serial(async () => {
      if (engine.streaming) return true;
      runner?.reenable();
      const ok = await engine.start(stableId, quiet);
      if (!ok) return false;
      streaming.value = true;
      if (config.live) {
        const sn = serialOf(stableId);
        if (!autoStreamSns.value.includes(sn)) autoStreamSns.value = [...autoStreamSns.value, sn];
      }
      syncHooks();
      return true;
    });
  }

  function start(stableId: string): Promise<boolean> {
    return doStart(stableId, false);
  }

  function stop(deviceGone = false): Promise<void> {
    return serial(async () => {
      if (!engine.streaming && !streaming.value) return;
      streaming.value = false;
      syncHooks();
      await clearScriptState();
      await engine.stop(deviceGone);
      fps.value = 0;
    });
  }

  async function stopManual(): Promise<void> {
    const id = engine.deviceId;
    if (config.live && id) {
      const sn = serialOf(id);
      autoStreamSns.value = autoStreamSns.value.filter((s) => s !== sn && s !== id);
    }
    await stop();
  }

  // A device that leaves while streaming stops the stream; its auto-stream entry stays.
  watch(
    () => {
      const id = engine.deviceId;
      return streaming.value && id !== null && !deps.commands.hasSession(id);
    },
    (gone) => {
      if (gone) void stop(true);
    },
  );

  // Auto-stream (V3): retried with a growing wait while the same device stays the candidate;
  // only the first failure of a series is recorded on the session.
  let autoCandidate: string | null = null;
  let autoFailures = 0;
  let autoTimer: number | null = null;
  function autoTick(): void {
    if (!config.live) return;
    if (streaming.value) return;
    const listed = new Set(autoStreamSns.value);
    const cand = deps
      .devices()
      .find(
        (d) => d.connected && deps.commands.hasSession(d.stableId) && (listed.has(d.serial) || listed.has(d.stableId)),
      );
    const id = cand?.stableId ?? null;
    if (id !== autoCandidate) {
      autoCandidate = id;
      autoFailures = 0;
      if (autoTimer !== null) deps.timer.clear(autoTimer);
      autoTimer = null;
    }
    if (!id || autoTimer !== null) return;
    void doStart(id, autoFailures > 0).then((ok) => {
      if (ok) {
        autoFailures = 0;
        return;
      }
      const wait = Math.min(AUTO_STREAM_RETRY_MAX_MS, AUTO_STREAM_RETRY_FIRST_MS * 2 ** autoFailures);
      autoFailures++;
      autoTimer = deps.timer.setTimeout(() => {
        autoTimer = null;
        if (autoCandidate === id) autoTick();
      }, wait);
    });
  }
  if (config.live) watch([() => deps.devices(), streaming, autoStreamSns], autoTick, { deep: true, immediate: true });

  function clearStoredDevices(): void {
    autoStreamSns.value = [];
  }

  // Effect and script changes.
  watch(effect, (now, before) => {
    if (before === 'script' && now !== 'script') void clearScriptState();
    if (now === 'script') runner?.reenable();
  });

  function patchActive(changes: Partial<LedScript>): void {
    const id = activeScript.value.id;
    scripts.value = scripts.value.map((s) => (s.id === id ? { ...s, ...changes } : s));
  }

  const stillUsed = (src: string) => scripts.value.some((s) => s.src === src);

  function setScriptSrc(src: string): void {
    const old = activeScript.value.src;
    patchActive({ src });
    trust.replace(old, src, stillUsed);
  }

  function setScriptParam(key: string, value: unknown): void {
    patchActive({ params: { ...activeScript.value.params, [key]: value } });
  }

  function selectScript(id: string): void {
    if (id === activeScriptId.value || !scripts.value.some((s) => s.id === id)) return;
    activeScriptId.value = id;
    paramDecls.value = [];
    scriptError.value = null;
    scriptErrorLine.value = null;
    scriptTimedOut.value = false;
    runner?.reenable();
    void clearScriptState();
  }

  function add(name: string, src: string, params: Record<string, unknown> = {}): LedScript {
    const s: LedScript = { id: newScriptId(), name, src, params };
    scripts.value = [...scripts.value, s];
    selectScript(s.id);
    return s;
  }

  function addScript(name?: string): LedScript {
    trust.trust(template);
    return add(name && name.trim() !== '' ? name : DEFAULT_SCRIPT_NAME, template);
  }

  function addScriptFromSample(name: string, src: string): LedScript {
    trust.trust(src);
    return add(name, src);
  }

  function duplicateActive(): LedScript {
    const a = activeScript.value;
    trust.trust(a.src);
    return add(`${a.name} copy`, a.src, copy(a.params));
  }

  function renameScript(id: string, name: string): void {
    scripts.value = scripts.value.map((s) => (s.id === id ? { ...s, name } : s));
  }

  /** Refused for the last script. */
  function removeScript(id: string): boolean {
    const i = scripts.value.findIndex((s) => s.id === id);
    if (i < 0 || scripts.value.length <= 1) return false;
    const wasActive = id === activeScriptId.value;
    scripts.value = scripts.value.filter((s) => s.id !== id);
    if (wasActive) {
      const next = scripts.value[Math.max(0, i - 1)] ?? (scripts.value[0] as LedScript);
      activeScriptId.value = next.id;
      paramDecls.value = [];
      scriptError.value = null;
      void clearScriptState();
    }
    return true;
  }

  /** Adds the current source to the trust set (an imported script after review). */
  function trustActive(): void {
    trust.trust(scriptSrc.value);
    runner?.reenable();
  }

  /** Lets a source the deadline stopped run again. */
  function reenableScript(): void {
    runner?.reenable();
    scriptTimedOut.value = false;
    scriptError.value = null;
  }

  function exportActiveJson(): string {
    return scriptFileText(activeScript.value);
  }

  async function exportActive(): Promise<void> {
    try {
      const saved = await saveTextFile(scriptFileName(activeScript.value.name), exportActiveJson());
      if (saved) toasts.success(tr('lighting.script.exported'));
    } catch (e) {
      toasts.error(tr('lighting.script.exportFailed'), { detail: e instanceof Error ? e.message : String(e) });
    }
  }

  /** Imported scripts are not trusted until reviewed. */
  function importScriptJson(text: string): LedScript | null {
    const parsed = parseScriptFile(text);
    if (!parsed) {
      toasts.error(tr('lighting.script.invalidFile'));
      return null;
    }
    const s = add(parsed.name, parsed.src, parsed.params);
    toasts.success(tr('lighting.script.imported', { name: s.name }));
    return s;
  }

  async function loadAudioDevices(): Promise<string[]> {
    audioDevices.value = deps.desktop && deps.audio ? await deps.audio.listDevices() : [];
    return audioDevices.value;
  }

  return {
    config,
    effect,
    color,
    speed,
    audioDevice,
    scripts,
    activeScriptId,
    autoStreamSns,
    activeScript,
    scriptSrc,
    scriptParams,
    streaming,
    fps,
    canUseAudio,
    wantsAudio,
    wantsKeys,
    wantsGsi,
    audioDevices,
    scriptTrusted,
    scriptError,
    scriptErrorLine,
    scriptTimedOut,
    scriptMs,
    paramDecls,
    /** The frame last sent (read it when drawing; it is not reactive). */
    latestFrame,
    /** Frames the device took so far. */
    framesSent: () => engine.framesSent,
    /** Writes that carried them (fewer than frames while batches are paced by the host). */
    writesSent: () => engine.writesSent,
    samples: SAMPLE_SCRIPTS.filter((s) => {
      const m = scriptMarkers(s.src);
      return config.live || (!m.keys && !m.gsi);
    }),
    start,
    stop,
    stopManual,
    computeFrame,
    setScriptSrc,
    setScriptParam,
    selectScript,
    addScript,
    addScriptFromSample,
    duplicateActive,
    renameScript,
    removeScript,
    trustActive,
    reenableScript,
    exportActiveJson,
    exportActive,
    importScriptJson,
    listAudioDevices: () => deps.audio?.listDevices() ?? Promise.resolve([]),
    loadAudioDevices,
    clearStoredDevices,
    /** For checks of the sandbox. */
    probeSandbox: () => runnerOf().probe(),
    engine,
  };
}

export type StreamStore = ReturnType<typeof createStreamStore>;

// The screen-stream store: settings, scenes, the composing canvas, the stream loop over its own
// stream session, the idle preview and the data the layout needs.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, toRaw, watch } from 'vue';
import { bytesToBase64 } from '../bridge/base64';
import { appI18n, tr } from '../i18n';
import {
  sharedAudio,
  sharedGameState,
  sharedNowPlaying,
  sharedStats,
  v3KeyStates,
  type AudioLease,
} from '../live-data';
import { createScriptRunner, scriptMarkers, scriptTrust } from '../scripting';
import { visibilityTimer } from '../lighting/visibility-timer';
import { backgroundTimer } from '../services/background-timer';
import { capabilitiesOf } from '../services/products';
import { callHid } from '../stores/device-tools';
import { useDevicesStore } from '../stores/devices';
import { useProductV3Store } from '../stores/product-v3';
import { hostIpc, type CaptureMonitor } from '../src/host/ipc';
import { composeLayout, newWidgetMemory } from './compositor';
import { frameInputs, sameInputs } from './frame-inputs';
import { addWidget, cloneLayout, emptyLayout, newSceneId, parseSceneFile, reId, sceneFile } from './layout';
import { FRAME_BYTES, PACKET_SIZE, SCREEN_H, SCREEN_W, rgbaToRgb565 } from './packets';
import { SCRIPT_TEMPLATE, ScreenScripts, type ScriptFrame, type ScriptReport } from './scripts';
import { SourcePool } from './sources';
import { StreamLoop } from './transport';
import type { Fit, Layout, Scene, SimpleContent, VizStyle, Widget, WidgetType } from './types';
import type { FrameData, Picture } from './widgets';

export const STREAM_KEY = 'veltrix:v3-stream:v1';
export const PREVIEW_MAX_FPS = 30;

export interface StreamSettings {
  content: SimpleContent;
  layout: Layout | null;
  scenes: Scene[];
  activeSceneId: string | null;
  targetFps: 15 | 30 | 60;
  customText: string;
  vizStyle: VizStyle;
  vizGain: number;
  vizRange: number;
  vizDecay: number;
  audioDevice: string;
  mediaFit: Fit;
  mediaPath: string | null;
  mirrorMonitor: number;
  mirrorPreset: 'full' | 'top' | 'center' | 'bottom';
  autoStreamSns: string[];
}

export function defaultSettings(): StreamSettings {
  return {
    content: 'test',
    layout: null,
    scenes: [],
    activeSceneId: null,
    targetFps: 30,
    customText: '',
    vizStyle: 'bars',
    vizGain: 1,
    vizRange: 0.8,
    vizDecay: 1,
    audioDevice: '',
    mediaFit: 'contain',
    mediaPath: null,
    mirrorMonitor: -1,
    mirrorPreset: 'center',
    autoStreamSns: [],
  };
}

export function loadSettings(storage: Storage | null = globalThis.localStorage ?? null): StreamSettings {
  const s = defaultSettings();
  try {
    const raw = JSON.parse(storage?.getItem(STREAM_KEY) ?? 'null') as Partial<StreamSettings> | null;
    if (raw && typeof raw === 'object') Object.assign(s, raw);
  } catch {
    // A damaged entry starts from the defaults.
  }
  if (!Array.isArray(s.scenes)) s.scenes = [];
  if (s.scenes.length === 0 && s.layout) s.scenes = [{ id: newSceneId(), name: '场景 1', layout: s.layout }];
  if (!s.scenes.some((x) => x.id === s.activeSceneId)) s.activeSceneId = s.scenes[0]?.id ?? null;
  if (s.mediaPath) {
    for (const sc of s.scenes)
      for (const w of sc.layout.widgets)
        if (w.type === 'media' && !w.config?.mediaSrc) w.config = { ...w.config, mediaSrc: s.mediaPath };
  }
  return s;
}

/** The simple mode's one full-screen widget. */
export function simpleLayout(s: StreamSettings): Layout {
  const w: Widget = { id: s.content, type: s.content, rect: { x: 0, y: 0, w: SCREEN_W, h: SCREEN_H }, z: 0 };
  if (s.content === 'audio')
    w.config = { vizStyle: s.vizStyle, vizGain: s.vizGain, vizRange: s.vizRange, vizDecay: s.vizDecay };
  if (s.content === 'media') w.config = { fit: s.mediaFit, mediaSrc: s.mediaPath ?? undefined };
  if (s.content === 'text') w.config = { text: s.customText, scroll: true };
  return { version: 1, background: '#000000', widgets: [w] };
}

const STAT_TYPES = new Set([
  'cpu',
  'mem',
  'net',
  'disk',
  'swap',
  'uptime',
  'cpufreq',
  'cputemp',
  'gpuusage',
  'gputemp',
  'gpumem',
  'gpuclock',
  'memfreq',
  'gpupower',
  'gpufan',
  'stats',
  'percpu',
  'graph',
  'script',
]);

/** Mirror region of a monitor for a preset. */
export function mirrorRegion(m: CaptureMonitor, preset: StreamSettings['mirrorPreset']) {
  if (preset === 'full') return { x: m.x, y: m.y, w: m.width, h: m.height };
  const h = Math.min(Math.round((m.width * SCREEN_H) / SCREEN_W), m.height);
  const y = preset === 'top' ? m.y : preset === 'bottom' ? m.y + m.height - h : m.y + Math.round((m.height - h) / 2);
  return { x: m.x, y, w: m.width, h };
}

export interface FrameFigures {
  /** Per composed frame: compose → RGB565 → packets. */
  composeMs: number[];
  packets: number[];
  bytes: number;
  since: number;
  /** Where a frame's time goes, summed since `since` (ms). */
  stages: { draw: number; read: number; preview: number; convert: number; write: number };
  writes: number;
  /** Frames whose inputs had not changed: the previous picture went to the encoder again. */
  reused: number;
}

const noStages = () => ({ draw: 0, read: 0, preview: 0, convert: 0, write: 0 });

export const useScreenStreamStore = defineStore('v3-screen-stream', () => {
  const v3 = useProductV3Store();
  const devices = useDevicesStore();
  const settings = ref<StreamSettings>(loadSettings());
  const persist = () => {
    try {
      globalThis.localStorage?.setItem(STREAM_KEY, JSON.stringify(settings.value));
    } catch {
      // Storage full or unavailable: the session keeps working.
    }
  };
  watch(settings, persist, { deep: true });

  const streaming = ref(false);
  const starting = ref(false);
  const fps = ref(0);
  const lastError = ref<string | null>(null);
  const streamingId = ref<string | null>(null);
  const monitors = ref<CaptureMonitor[]>([]);
  const audioDevices = ref<string[]>([]);
  const advancedMode = computed(() => settings.value.layout !== null);
  const activeScene = computed(() => settings.value.scenes.find((s) => s.id === settings.value.activeSceneId) ?? null);
  const effectiveLayout = computed<Layout>(() =>
    advancedMode.value
      ? (activeScene.value?.layout ?? settings.value.layout ?? emptyLayout())
      : simpleLayout(settings.value),
  );
  const types = computed(() => new Set(effectiveLayout.value.widgets.map((w) => w.type)));
  // What the layout's scripts declare (USE_AUDIO, USE_KEYS, GSI), merged.
  const markers = computed(() => {
    const m = { audio: false, keys: false, gsi: false };
    for (const w of effectiveLayout.value.widgets) {
      if (w.type !== 'script') continue;
      const x = scriptMarkers(w.config?.script ?? '');
      m.audio ||= x.audio;
      m.keys ||= x.keys;
      m.gsi ||= x.gsi;
    }
    return m;
  });
  const wantsAudio = computed(() => types.value.has('audio') || markers.value.audio);
  const wantsKeys = computed(() => markers.value.keys);
  const wantsGsi = computed(() => markers.value.gsi && hostIpc() !== null);
  const audioReady = computed(() => sharedAudio().running.value);
  const mediaName = computed(() => settings.value.mediaPath?.split(/[\\/]/).pop() ?? null);

  // ---- composing ----
  let previewCtx: CanvasRenderingContext2D | null = null;
  let canvas: HTMLCanvasElement | null = null;
  let ctx: CanvasRenderingContext2D | null = null;
  const memory = newWidgetMemory();
  const pool = new SourcePool();
  let frameNo = 0;
  let textOffset = 0;
  let lastFrame: Uint8Array | null = null;
  const widgetErrors = shallowRef(new Map<string, string>());
  let mirrorPicture: Picture | null = null;
  let mirrorCanvas: HTMLCanvasElement | null = null;
  let mirrorRegionNow: { x: number; y: number; w: number; h: number } | null = null;
  let mirrorInFlight = false;
  const figures: FrameFigures = {
    composeMs: [],
    packets: [],
    bytes: 0,
    since: performance.now(),
    stages: noStages(),
    writes: 0,
    reused: 0,
  };

  const trust = scriptTrust();
  trust.pin(SCRIPT_TEMPLATE);
  const scriptReports = shallowRef(new Map<string, ScriptReport>());
  const scripts = new ScreenScripts({
    makeRunner: () => createScriptRunner(),
    isTrusted: (src) => trust.has(src),
    notes: () => ({
      empty: tr('screen.script.empty'),
      untrusted: tr('screen.script.untrusted'),
      compileError: tr('screen.script.compileError'),
      runError: tr('screen.script.runError'),
      timedOut: tr('screen.script.timedOut'),
    }),
    onReport: (r) => (scriptReports.value = r),
  });

  function ensureCanvas(): CanvasRenderingContext2D | null {
    if (ctx) return ctx;
    if (typeof document === 'undefined') return null;
    canvas = document.createElement('canvas');
    canvas.width = SCREEN_W;
    canvas.height = SCREEN_H;
    ctx = canvas.getContext('2d', { willReadFrequently: true });
    return ctx;
  }

  // Formatting a weekday costs more than drawing the clock: once per day and language.
  let weekdayKey = '';
  let weekdayText = '';
  function weekday(d: Date): string {
    const locale = String(appI18n().global.locale.value ?? 'zh-CN');
    const key = `${locale}/${d.getDay()}`;
    if (key === weekdayKey) return weekdayText;
    try {
      weekdayText = d.toLocaleDateString(locale, { weekday: 'short' });
    } catch {
      weekdayText = '';
    }
    weekdayKey = key;
    return weekdayText;
  }

  function requestMirror(): void {
    const ipc = hostIpc();
    const region = mirrorRegionNow;
    if (!ipc || !region || mirrorInFlight) return;
    mirrorInFlight = true;
    ipc
      .invokeBytes('capture_region', region)
      .then((bytes) => {
        if (bytes.length !== SCREEN_W * SCREEN_H * 4 || typeof document === 'undefined') return;
        mirrorCanvas ??= Object.assign(document.createElement('canvas'), { width: SCREEN_W, height: SCREEN_H });
        mirrorCanvas
          .getContext('2d')
          ?.putImageData(new ImageData(new Uint8ClampedArray(bytes), SCREEN_W, SCREEN_H), 0, 0);
        mirrorPicture = { source: mirrorCanvas, width: SCREEN_W, height: SCREEN_H };
      })
      .catch(() => undefined)
      .finally(() => (mirrorInFlight = false));
  }

  function frameData(): FrameData {
    const t = types.value;
    if (t.has('audio')) sharedAudio().requestRead();
    if (t.has('mirror')) requestMirror();
    const now = performance.now();
    const stats = sharedStats().latest.value;
    const nowPlaying = sharedNowPlaying().latest.value;
    const audio = sharedAudio().latest.value;
    const layer = v3.currentLayerIndex ?? 0;
    let scriptFrame: ScriptFrame | null = null;
    // Built once per frame, and only when a script asks: all script widgets see the same inputs.
    const scriptInputs = (): ScriptFrame =>
      (scriptFrame ??= {
        t: now,
        now: Date.now(),
        frame: frameNo,
        data: {
          stats,
          nowPlaying,
          freq: audio?.freq ?? null,
          wave: audio?.wave ?? null,
          layer,
          keys: keysHeld ? v3KeyStates().current() : [],
          gsi: gsiHeld ? (sharedGameState().latest.value ?? null) : null,
        },
      });
    return {
      now: new Date(),
      t: now,
      frame: frameNo,
      stats,
      nowPlaying,
      audio,
      mirror: t.has('mirror') ? mirrorPicture : null,
      layer,
      customText: settings.value.customText,
      textOffset,
      media: (w) => pool.frame(w.config?.mediaSrc ?? settings.value.mediaPath ?? undefined, now),
      image: (w) => pool.frame(w.config?.src, now),
      script: (w, W, H) => scripts.picture(w, W, H, scriptInputs()),
      texts: {
        loading: tr('screen.ph.loading'),
        noAudio: tr('screen.ph.noAudio'),
        noMirror: tr('screen.ph.noMirror'),
        noMedia: tr('screen.ph.noMedia'),
        notPlaying: tr('screen.ph.notPlaying'),
      },
      weekday,
    };
  }

  /** Draws the layout on `target` (the composing canvas when omitted). */
  function drawOn(target: CanvasRenderingContext2D): void {
    const layout = effectiveLayout.value;
    const result = composeLayout(target, layout, frameData(), memory, settings.value.activeSceneId ?? 'simple');
    if (result.errors.size || widgetErrors.value.size) widgetErrors.value = result.errors;
    frameNo++;
    if (result.hasText) textOffset += 2;
  }

  // The inputs of the last composed frame; redrawn at least this often all the same, so nothing the
  // inputs miss (a font arriving late) can stay wrong for long.
  let composedInputs: unknown[] | null = null;
  let composedAt = -Infinity;
  const REDRAW_MS = 1000;

  function currentInputs(nowMs: number): unknown[] | null {
    return frameInputs({
      layout: toRaw(effectiveLayout.value),
      nowMs,
      locale: String(appI18n().global.locale.value),
      customText: settings.value.customText,
      stats: sharedStats().latest.value,
      nowPlaying: sharedNowPlaying().latest.value,
      layer: v3.currentLayerIndex ?? 0,
      image: (src) => pool.frame(src, performance.now()),
    });
  }

  /** One composed frame as RGB565, kept as the last frame sent. */
  function compose(): Uint8Array | null {
    const c = ensureCanvas();
    if (!c) return null;
    const nowMs = Date.now();
    const inputs = currentInputs(nowMs);
    if (lastFrame && nowMs - composedAt < REDRAW_MS && sameInputs(inputs, composedInputs)) {
      frameNo++;
      figures.reused++;
      return lastFrame;
    }
    composedInputs = inputs;
    composedAt = nowMs;
    const st = figures.stages;
    const t0 = performance.now();
    drawOn(c);
    const t1 = performance.now();
    const px = c.getImageData(0, 0, SCREEN_W, SCREEN_H).data;
    const t2 = performance.now();
    lastFrame = rgbaToRgb565(px, lastFrame ?? new Uint8Array(FRAME_BYTES));
    st.draw += t1 - t0;
    st.read += t2 - t1;
    st.convert += performance.now() - t2;
    return lastFrame;
  }

  /** While streaming the view shows what went to the device; an unchanged frame repaints nothing. */
  function showSent(): void {
    if (!previewCtx || !canvas) return;
    const t0 = performance.now();
    previewCtx.drawImage(canvas, 0, 0);
    figures.stages.preview += performance.now() - t0;
  }

  // ---- sources follow the layout ----
  let audioLease: AudioLease | null = null;
  let statsRelease: (() => void) | null = null;
  let npRelease: (() => void) | null = null;
  let keysHeld = false;
  let gsiHeld = false;
  const active = ref(false); // streaming or previewing

  watch(
    [() => [...types.value].sort().join(','), active, () => settings.value.audioDevice, markers],
    () => {
      const t = types.value;
      const on = active.value;
      const wantStats = on && [...t].some((x) => STAT_TYPES.has(x));
      if (wantStats && !statsRelease) statsRelease = sharedStats().acquire();
      if (!wantStats && statsRelease) {
        statsRelease();
        statsRelease = null;
      }
      const wantNp = on && (t.has('nowplaying') || t.has('script'));
      if (wantNp && !npRelease) npRelease = sharedNowPlaying().acquire();
      if (!wantNp && npRelease) {
        npRelease();
        npRelease = null;
      }
      const wantKeys = on && wantsKeys.value;
      if (wantKeys && !keysHeld) v3KeyStates().acquire();
      if (!wantKeys && keysHeld) v3KeyStates().release();
      keysHeld = wantKeys;
      const wantGsi = on && wantsGsi.value;
      if (wantGsi && !gsiHeld) {
        gsiHeld = true;
        void sharedGameState()
          .acquire()
          .then((ok) => {
            if (!ok) gsiHeld = false;
          });
      } else if (!wantGsi && gsiHeld) {
        sharedGameState().release();
        gsiHeld = false;
      }
      const wantAudio = on && wantsAudio.value;
      if (wantAudio && !audioLease) audioLease = sharedAudio().acquire(settings.value.audioDevice || null);
      else if (wantAudio) audioLease?.setDevice(settings.value.audioDevice || null);
      if (!wantAudio && audioLease) {
        audioLease.release();
        audioLease = null;
      }
      pool.setVideosPlaying(on && t.has('media'));
      if (!t.has('mirror')) mirrorRegionNow = null;
      else applyMirror();
      const used = new Set<string>();
      for (const w of effectiveLayout.value.widgets) {
        const src =
          w.type === 'media'
            ? (w.config?.mediaSrc ?? settings.value.mediaPath)
            : w.type === 'image'
              ? w.config?.src
              : null;
        if (src) used.add(src);
      }
      pool.retain(used);
    },
    { immediate: true },
  );

  // ---- the stream ----
  // Page timers while visible: a worker timer costs two cross-thread messages per frame.
  const timers = visibilityTimer(backgroundTimer());
  const loop = new StreamLoop({
    open: async (stableId) => {
      const ipc = hostIpc();
      if (!ipc) throw new Error('no host');
      return ipc.invoke('hid_open_stream_session', { stableId });
    },
    write: async (handle, bytes) => {
      const ipc = hostIpc();
      if (!ipc) throw new Error('no host');
      figures.bytes += bytes.length;
      const t0 = performance.now();
      try {
        await ipc.invoke('hid_stream_write_packets', {
          sessionHandle: handle,
          base64Bytes: bytesToBase64(bytes),
          packetSize: PACKET_SIZE,
        });
      } finally {
        figures.stages.write += performance.now() - t0;
        figures.writes++;
      }
    },
    close: async (handle) => {
      await hostIpc()?.invoke('hid_close_session', { sessionHandle: handle });
    },
    compose,
    now: () => performance.now(),
    sleep: (ms) => new Promise((r) => timers.setTimeout(r, ms)),
    setInterval: (cb, ms) => timers.setInterval(cb, ms),
    clearInterval: (id) => timers.clear(id),
    onFps: (n) => (fps.value = n),
    targetFps: () => settings.value.targetFps,
    onFrame: (packets, ms) => {
      if (packets > 0) showSent();
      figures.packets.push(packets);
      figures.composeMs.push(ms);
      if (figures.packets.length > 2000) figures.packets.splice(0, 1000);
      if (figures.composeMs.length > 2000) figures.composeMs.splice(0, 1000);
    },
  });

  function isV3(stableId: string): boolean {
    const d = devices.uniqueDevices.find((x) => x.raw.stableId === stableId);
    return d?.target.kind === 'product' && capabilitiesOf(d.target.productKey).screen !== null;
  }

  function serialOf(stableId: string): string {
    return devices.uniqueDevices.find((x) => x.raw.stableId === stableId)?.raw.serialNumber || stableId;
  }

  function forgetAuto(stableId: string): void {
    const sn = serialOf(stableId);
    settings.value.autoStreamSns = settings.value.autoStreamSns.filter((x) => x !== sn && x !== stableId);
  }

  async function start(stableId: string | null = v3.activeStableId): Promise<boolean> {
    if (streaming.value || starting.value) return false;
    if (!stableId || !isV3(stableId)) {
      if (stableId) forgetAuto(stableId);
      return false;
    }
    starting.value = true;
    lastError.value = null;
    try {
      const rec = v3.get(stableId);
      if (!rec || !rec.sessionHandle) {
        lastError.value = tr('screen.err.noDevice');
        return false;
      }
      if (!ensureCanvas()) {
        lastError.value = tr('screen.err.noCanvas');
        return false;
      }
      const started = await v3.runCommand(stableId, 'StartScreenStream', 'session.notConnected', (hid, h) =>
        callHid<unknown>(hid, 'StartKivoV3ScreenStreamAsync', h),
      );
      if (!started.ok) return false;
      let handle: number;
      try {
        const ipc = hostIpc();
        if (!ipc) throw new Error('no host');
        handle = await ipc.invoke('hid_open_stream_session', { stableId });
      } catch (e) {
        lastError.value = tr('screen.err.openFailed', { msg: e instanceof Error ? e.message : String(e) });
        await v3.runCommand(stableId, 'StopScreenStream', 'session.notConnected', (hid, h) =>
          callHid<unknown>(hid, 'StopKivoV3ScreenStreamAsync', h),
        );
        return false;
      }
      streamingId.value = stableId;
      streaming.value = true;
      active.value = true;
      loop.start(stableId, handle);
      const sn = serialOf(stableId);
      if (!settings.value.autoStreamSns.includes(sn)) settings.value.autoStreamSns.push(sn);
      return true;
    } finally {
      starting.value = false;
    }
  }

  async function stop(): Promise<void> {
    const id = streamingId.value;
    streaming.value = false;
    streamingId.value = null;
    const handle = loop.stop();
    fps.value = 0;
    active.value = previewing;
    if (handle)
      await hostIpc()
        ?.invoke('hid_close_session', { sessionHandle: handle })
        .catch(() => undefined);
    if (id && v3.get(id)?.sessionHandle)
      await v3.runCommand(id, 'StopScreenStream', 'session.notConnected', (hid, h) =>
        callHid<unknown>(hid, 'StopKivoV3ScreenStreamAsync', h),
      );
  }

  async function stopManual(): Promise<void> {
    const id = streamingId.value;
    await stop();
    if (id) forgetAuto(id);
  }

  function clearStoredDevices(): void {
    settings.value.autoStreamSns = [];
  }

  // The streaming device's session went away: stop (it stays in the auto list).
  watch(
    () => (streamingId.value ? (v3.get(streamingId.value)?.sessionHandle ?? 0) : -1),
    (h) => {
      if (h === 0 && streaming.value) void stop();
    },
  );

  // Auto-stream: desktop host only.
  watch(
    () =>
      devices.uniqueDevices
        .map((d) => d.raw.stableId)
        .filter((id) => (v3.get(id)?.sessionHandle ?? 0) !== 0 && v3.get(id)?.state === 'connected'),
    (ids) => {
      if (!hostIpc() || streaming.value || starting.value) return;
      const id = ids.find((x) => settings.value.autoStreamSns.includes(serialOf(x)));
      if (id) void start(id);
    },
  );

  // ---- preview ----
  let previewing = false;
  let rafId = 0;
  let lastPreview = 0;
  let previewInputs: unknown[] | null = null;
  let previewAt = -Infinity;
  let previewDrawnOn: CanvasRenderingContext2D | null = null;

  function setPreviewCanvas(c: HTMLCanvasElement | null): void {
    previewCtx = c?.getContext('2d') ?? null;
    if (streaming.value && lastFrame) showSent();
  }

  // Animation frames only while the preview draws: a waiting loop would still make the engine
  // produce a frame at every display refresh.
  function previewTick(t: number): void {
    rafId = 0;
    if (!previewing || streaming.value) return;
    rafId = requestAnimationFrame(previewTick);
    if (t - lastPreview < 1000 / PREVIEW_MAX_FPS - 1) return;
    lastPreview = t;
    if (!previewCtx) return;
    // As for the stream: a picture whose inputs are unchanged is already on the canvas.
    const nowMs = Date.now();
    const inputs = currentInputs(nowMs);
    if (previewCtx === previewDrawnOn && nowMs - previewAt < REDRAW_MS && sameInputs(inputs, previewInputs)) return;
    previewInputs = inputs;
    previewAt = nowMs;
    previewDrawnOn = previewCtx;
    drawOn(previewCtx);
  }

  function startIdlePreview(): void {
    if (previewing || typeof requestAnimationFrame === 'undefined') return;
    previewing = true;
    active.value = true;
    if (!streaming.value) rafId = requestAnimationFrame(previewTick);
  }

  watch(streaming, (on) => {
    if (!on && previewing && !rafId && typeof requestAnimationFrame !== 'undefined')
      rafId = requestAnimationFrame(previewTick);
  });

  function stopIdlePreview(): void {
    previewing = false;
    if (rafId) cancelAnimationFrame(rafId);
    rafId = 0;
    active.value = streaming.value;
  }

  // ---- modes and scenes ----
  function commit(layout: Layout): void {
    const s = settings.value;
    s.layout = layout;
    const scene = s.scenes.find((x) => x.id === s.activeSceneId);
    if (scene) scene.layout = layout;
  }

  function setLayout(layout: Layout): void {
    commit(layout);
  }

  function enterAdvanced(): void {
    const s = settings.value;
    if (s.scenes.length === 0) {
      const layout = reId(simpleLayout(s));
      s.scenes.push({ id: newSceneId(), name: `${tr('screen.scene')} 1`, layout });
      s.activeSceneId = s.scenes[0]?.id ?? null;
    }
    s.layout = cloneLayout(activeScene.value?.layout ?? emptyLayout());
  }

  function exitAdvanced(): void {
    settings.value.layout = null;
  }

  function switchScene(id: string): void {
    const sc = settings.value.scenes.find((x) => x.id === id);
    if (!sc) return;
    settings.value.activeSceneId = id;
    settings.value.layout = sc.layout;
  }

  function addScene(name?: string): string {
    const s = settings.value;
    const scene: Scene = {
      id: newSceneId(),
      name: name?.trim() || `${tr('screen.scene')} ${s.scenes.length + 1}`,
      layout: emptyLayout(effectiveLayout.value.background),
    };
    s.scenes.push(scene);
    switchScene(scene.id);
    return scene.id;
  }

  function duplicateScene(id: string): string | null {
    const src = settings.value.scenes.find((x) => x.id === id);
    if (!src) return null;
    const scene: Scene = { id: newSceneId(), name: `${src.name}${tr('screen.copySuffix')}`, layout: reId(src.layout) };
    settings.value.scenes.push(scene);
    switchScene(scene.id);
    return scene.id;
  }

  function renameScene(id: string, name: string): void {
    const sc = settings.value.scenes.find((x) => x.id === id);
    if (sc && name.trim()) sc.name = name.trim();
  }

  function removeScene(id: string): void {
    const s = settings.value;
    const i = s.scenes.findIndex((x) => x.id === id);
    if (i < 0) return;
    for (const w of s.scenes[i]?.layout.widgets ?? []) if (w.type === 'script') void scripts.remove(w.id);
    s.scenes.splice(i, 1);
    const next = s.scenes[i] ?? s.scenes[i - 1];
    if (next) switchScene(next.id);
    else {
      s.activeSceneId = null;
      s.layout = null;
    }
  }

  function sceneToJson(id: string): string | null {
    const sc = settings.value.scenes.find((x) => x.id === id);
    return sc ? sceneFile(sc) : null;
  }

  /** Imports a scene file; returns its name, or null when the file is not a scene. */
  function importScene(text: string): string | null {
    const parsed = parseSceneFile(text);
    if (parsed === 'format') return null;
    const name = parsed.name ?? tr('screen.importedScene');
    const scene: Scene = { id: newSceneId(), name, layout: parsed.layout };
    settings.value.scenes.push(scene);
    switchScene(scene.id);
    return name;
  }

  function addWidgetOfType(type: WidgetType): string {
    const { layout, id } = addWidget(effectiveLayout.value, type);
    if (type === 'script')
      layout.widgets = layout.widgets.map((w) => (w.id === id ? { ...w, config: { script: SCRIPT_TEMPLATE } } : w));
    commit(layout);
    return id;
  }

  // ---- script widgets ----
  function scriptUsed(src: string): boolean {
    const all = [...settings.value.scenes.map((s) => s.layout), effectiveLayout.value];
    return all.some((l) => l.widgets.some((w) => w.type === 'script' && w.config?.script === src));
  }

  /** An edit by the user: the new text is trusted, the old one dropped unless used elsewhere. */
  function setScript(id: string, src: string): void {
    const old = effectiveLayout.value.widgets.find((w) => w.id === id)?.config?.script ?? '';
    updateWidget(id, (w) => ({ ...w, config: { ...w.config, script: src } }));
    trust.replace(old, src, scriptUsed);
  }

  function trustScript(src: string): void {
    trust.trust(src);
    scripts.reenable();
  }

  function setScriptParam(id: string, key: string, value: unknown): void {
    updateWidget(id, (w) => ({
      ...w,
      config: { ...w.config, scriptParams: { ...w.config?.scriptParams, [key]: value } },
    }));
  }

  // ---- sources ----
  async function loadAudioDevices(): Promise<void> {
    audioDevices.value = await sharedAudio().listDevices();
  }

  function onAudioDeviceChange(): void {
    audioLease?.setDevice(settings.value.audioDevice || null);
  }

  function toggleAudio(): void {
    if (audioLease) {
      audioLease.release();
      audioLease = null;
    } else audioLease = sharedAudio().acquire(settings.value.audioDevice || null);
  }

  async function refreshMonitors(): Promise<void> {
    try {
      monitors.value = (await hostIpc()?.invoke('capture_list_monitors', {})) ?? [];
    } catch {
      monitors.value = [];
    }
  }

  function applyMirror(): void {
    const m = monitors.value[settings.value.mirrorMonitor];
    mirrorRegionNow = m ? mirrorRegion(m, settings.value.mirrorPreset) : null;
    if (!m) mirrorPicture = null;
  }

  async function pickFile(): Promise<string | null> {
    try {
      return (await hostIpc()?.invoke('pick_media_file', {})) ?? null;
    } catch {
      return null;
    }
  }

  async function pickMedia(): Promise<void> {
    const p = await pickFile();
    if (p) settings.value.mediaPath = p;
  }

  async function pickMediaForWidget(id: string): Promise<void> {
    const p = await pickFile();
    if (p) updateWidget(id, (w) => ({ ...w, config: { ...w.config, mediaSrc: p } }));
    if (p) settings.value.mediaPath = p;
  }

  async function pickImage(id: string): Promise<void> {
    const p = await pickFile();
    if (p) updateWidget(id, (w) => ({ ...w, config: { ...w.config, src: p } }));
  }

  function updateWidget(id: string, f: (w: Widget) => Widget): void {
    const l = effectiveLayout.value;
    commit({ ...l, widgets: l.widgets.map((w) => (w.id === id ? f(w) : w)) });
  }

  function removeWidget(id: string): void {
    const l = effectiveLayout.value;
    if (l.widgets.some((w) => w.id === id && w.type === 'script')) void scripts.remove(id);
    commit({ ...l, widgets: l.widgets.filter((w) => w.id !== id) });
  }

  /** For the end-to-end run and the benchmark: the last frame sent and the timing figures. */
  function probe() {
    return {
      lastFrame: lastFrame ? bytesToBase64(lastFrame) : null,
      drawLayout: (target: CanvasRenderingContext2D, layout: Layout) =>
        composeLayout(
          target,
          layout,
          { ...frameData(), now: new Date(2026, 0, 1, 12, 0, 0), frame: 0 },
          newWidgetMemory(),
          'golden',
        ),
      figures,
      failures: loop.totalFailures,
      resetFigures: () => {
        figures.composeMs = [];
        figures.packets = [];
        figures.bytes = 0;
        figures.since = performance.now();
        figures.stages = noStages();
        figures.writes = 0;
        figures.reused = 0;
      },
    };
  }
  (globalThis as { __veltrixScreenProbe?: () => unknown }).__veltrixScreenProbe = probe;

  return {
    settings,
    streaming,
    starting,
    fps,
    lastError,
    streamingId,
    advancedMode,
    effectiveLayout,
    activeScene,
    wantsAudio,
    wantsKeys,
    wantsGsi,
    scriptReports,
    setScript,
    trustScript,
    setScriptParam,
    audioReady,
    audioDevices,
    monitors,
    mediaName,
    widgetErrors,
    pool,
    start,
    stop,
    stopManual,
    clearStoredDevices,
    enterAdvanced,
    exitAdvanced,
    setLayout,
    switchScene,
    addScene,
    duplicateScene,
    renameScene,
    removeScene,
    sceneToJson,
    importScene,
    addWidgetOfType,
    updateWidget,
    removeWidget,
    toggleAudio,
    onAudioDeviceChange,
    loadAudioDevices,
    refreshMonitors,
    applyMirror,
    pickMedia,
    pickMediaForWidget,
    pickImage,
    setPreviewCanvas,
    startIdlePreview,
    stopIdlePreview,
    compose,
    drawOn,
    probe,
  };
});

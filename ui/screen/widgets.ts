// Drawing of every widget type. Each draws in a 284 × 76 space squeezed into its rect, or, when it
// must not be distorted, undoes the scale and draws in the rect's real pixels.
import type { NowPlaying, SystemStats } from '../src/host/ipc';
import { countdownText, duration, fitText, memSize, pad2, rate } from './format';
import { SCREEN_H, SCREEN_W } from './packets';
import type { Fit, GraphMetric, TileForm, VizStyle, Widget, WidgetStyle } from './types';

export type Ctx = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

export interface Picture {
  source: CanvasImageSource;
  width: number;
  height: number;
}

export interface ScriptPicture {
  bitmap: CanvasImageSource | null;
  /** A note drawn over the widget instead of (or over) the picture. */
  note: { text: string; colour: string } | null;
}

/** Everything one frame reads; the latest completed answers. */
export interface FrameData {
  now: Date;
  t: number;
  frame: number;
  stats: SystemStats | null;
  nowPlaying: NowPlaying | null;
  audio: { freq: Uint8Array; wave: Uint8Array } | null;
  mirror: Picture | null;
  layer: number;
  customText: string;
  textOffset: number;
  media(widget: Widget): Picture | null;
  image(widget: Widget): Picture | null;
  script(widget: Widget, w: number, h: number): ScriptPicture | null;
  texts: PlaceholderTexts;
  weekday(date: Date): string;
}

export interface PlaceholderTexts {
  loading: string;
  noAudio: string;
  noMirror: string;
  noMedia: string;
  notPlaying: string;
}

/** Per-widget memory that outlives a frame, keyed by scene and widget. */
export interface WidgetMemory {
  graphs: Map<string, { values: number[]; lastStats: SystemStats | null }>;
  viz: Map<string, Float32Array>;
}

export interface DrawEnv {
  /** Real pixel size of the rect. */
  W: number;
  H: number;
  key: string;
  data: FrameData;
  memory: WidgetMemory;
}

const DEFAULT_FG = '#e6edf3';
const DEFAULT_BG = '#0b0e14';
const DEFAULT_SUB = '#9aa4b2';
const TRACK = '#1b2230';
const PLACEHOLDER_BG = '#070a0f';

/** Sets a colour so that an invalid one falls back instead of keeping the previous widget's. */
export function setFill(ctx: Ctx, colour: string | undefined, fallback: string): void {
  ctx.fillStyle = fallback;
  if (colour) ctx.fillStyle = colour;
}

export function setStroke(ctx: Ctx, colour: string | undefined, fallback: string): void {
  ctx.strokeStyle = fallback;
  if (colour) ctx.strokeStyle = colour;
}

function text(ctx: Ctx, s: string, x: number, y: number, font: string, align: CanvasTextAlign = 'left'): void {
  ctx.font = font;
  ctx.textAlign = align;
  ctx.textBaseline = 'middle';
  ctx.fillText(s, x, y);
}

function fitted(ctx: Ctx, s: string, maxWidth: number): string {
  return fitText((t) => ctx.measureText(t).width, s, maxWidth);
}

/** Back to the rect's real pixels. */
function unscale(ctx: Ctx, env: DrawEnv): void {
  ctx.scale(SCREEN_W / env.W, SCREEN_H / env.H);
}

function fillBackground(ctx: Ctx, style: WidgetStyle | undefined, fallback = DEFAULT_BG): void {
  if (style?.bg === 'transparent') return;
  setFill(ctx, style?.bg, fallback);
  ctx.fillRect(0, 0, SCREEN_W, SCREEN_H);
}

function placeholder(ctx: Ctx, env: DrawEnv, message: string, bg = DEFAULT_BG): void {
  unscale(ctx, env);
  ctx.fillStyle = bg;
  ctx.fillRect(0, 0, env.W, env.H);
  ctx.fillStyle = DEFAULT_SUB;
  text(ctx, message, env.W / 2, env.H / 2, '13px sans-serif', 'center');
}

// ---- stat tiles ----

interface TileValue {
  text: string;
  fraction: number | null;
}

interface TileSpec {
  label: string;
  accent: string;
  form: TileForm;
  ring: boolean;
  value(s: SystemStats): TileValue | null;
}

const pct = (used: number | null | undefined, total: number | null | undefined): TileValue | null =>
  used != null && total ? { text: `${Math.round((used / total) * 100)}%`, fraction: used / total } : null;
const hundred = (v: number | null | undefined, unit: string): TileValue | null =>
  v == null ? null : { text: `${Math.round(v)}${unit}`, fraction: v / 100 };
const plain = (v: number | null | undefined, s: (v: number) => string): TileValue | null =>
  v == null ? null : { text: s(v), fraction: null };

export const TILES: Record<string, TileSpec> = {
  cpu: { label: 'CPU', accent: '#7ee787', form: 'bar', ring: true, value: (s) => hundred(s.cpu, '%') },
  mem: { label: 'MEM', accent: '#58a6ff', form: 'bar', ring: true, value: (s) => pct(s.memUsed, s.memTotal) },
  net: {
    label: 'NET',
    accent: '#d2a8ff',
    form: 'bar',
    ring: false,
    value: (s) => ({ text: `↑${rate(s.netUp)} ↓${rate(s.netDown)}`, fraction: null }),
  },
  disk: { label: 'DISK', accent: '#f0883e', form: 'bar', ring: true, value: (s) => pct(s.diskUsed, s.diskTotal) },
  swap: { label: 'SWAP', accent: '#a371f7', form: 'bar', ring: true, value: (s) => pct(s.swapUsed, s.swapTotal) },
  uptime: { label: 'UP', accent: '#79c0ff', form: 'num', ring: false, value: (s) => plain(s.uptime, duration) },
  cpufreq: {
    label: 'FREQ',
    accent: '#56d364',
    form: 'num',
    ring: false,
    value: (s) => (s.cpuFreq > 0 ? { text: `${(s.cpuFreq / 1000).toFixed(2)}G`, fraction: null } : null),
  },
  cputemp: { label: 'CPU°', accent: '#ff7b72', form: 'bar', ring: true, value: (s) => hundred(s.cpuTemp, '°') },
  gpuusage: { label: 'GPU', accent: '#3fb950', form: 'bar', ring: true, value: (s) => hundred(s.gpuUsage, '%') },
  gputemp: { label: 'GPU°', accent: '#ff7b72', form: 'bar', ring: true, value: (s) => hundred(s.gpuTemp, '°') },
  gpumem: { label: 'VRAM', accent: '#58a6ff', form: 'bar', ring: true, value: (s) => pct(s.gpuMemUsed, s.gpuMemTotal) },
  gpuclock: {
    label: 'GCLK',
    accent: '#56d364',
    form: 'num',
    ring: false,
    value: (s) => plain(s.gpuClock, (v) => `${Math.round(v)}M`),
  },
  memfreq: {
    label: 'RAM',
    accent: '#79c0ff',
    form: 'num',
    ring: false,
    value: (s) => plain(s.memFreq, (v) => `${Math.round(v)}`),
  },
  gpupower: {
    label: 'GPUW',
    accent: '#d29922',
    form: 'num',
    ring: false,
    value: (s) => plain(s.gpuPower, (v) => `${Math.round(v)}W`),
  },
  gpufan: { label: 'FAN', accent: '#56d364', form: 'bar', ring: true, value: (s) => hundred(s.gpuFan, '%') },
};

export function tileForm(w: Widget): TileForm {
  const spec = TILES[w.type];
  const form = w.config?.display ?? spec?.form ?? 'bar';
  return form === 'ring' && !spec?.ring ? 'num' : form;
}

function drawTile(ctx: Ctx, w: Widget, env: DrawEnv, spec: TileSpec): void {
  fillBackground(ctx, w.style);
  unscale(ctx, env);
  const { W, H } = env;
  const s = w.style;
  const v = env.data.stats ? spec.value(env.data.stats) : null;
  const shown = v?.text ?? '--';
  const frac = v?.fraction ?? null;
  const accent = s?.accent;
  const form = tileForm(w);
  if (form === 'num' || (form === 'ring' && frac === null)) {
    setFill(ctx, s?.sub, DEFAULT_SUB);
    text(ctx, spec.label, 0.14 * H, 0.22 * H, `bold ${0.24 * H}px sans-serif`);
    setFill(ctx, s?.fg, DEFAULT_FG);
    ctx.font = `bold ${0.56 * H}px sans-serif`;
    text(ctx, fitted(ctx, shown, 0.92 * W), W / 2, 0.6 * H, ctx.font, 'center');
    return;
  }
  if (form === 'ring') {
    const m = Math.min(W, H);
    const r = 0.42 * m;
    ctx.lineWidth = Math.max(2, 0.09 * m);
    ctx.strokeStyle = TRACK;
    ctx.beginPath();
    ctx.arc(W / 2, H / 2, r, 0, Math.PI * 2);
    ctx.stroke();
    if (frac !== null && v) {
      setStroke(ctx, accent, spec.accent);
      ctx.beginPath();
      ctx.arc(W / 2, H / 2, r, -Math.PI / 2, -Math.PI / 2 + Math.max(0, Math.min(1, frac)) * Math.PI * 2);
      ctx.stroke();
    }
    setFill(ctx, s?.fg, DEFAULT_FG);
    text(ctx, shown, W / 2, H / 2, `bold ${0.29 * m}px sans-serif`, 'center');
    setFill(ctx, s?.sub, DEFAULT_SUB);
    text(ctx, spec.label, 2, 0.1 * m, `bold ${0.17 * m}px sans-serif`);
    return;
  }
  setFill(ctx, s?.sub, DEFAULT_SUB);
  text(ctx, spec.label, 0.14 * H, 0.3 * H, `bold ${0.27 * H}px sans-serif`);
  const labelEnd = 0.14 * H + ctx.measureText(spec.label).width + 0.1 * H;
  setFill(ctx, s?.fg, DEFAULT_FG);
  ctx.font = `bold ${0.3 * H}px sans-serif`;
  text(ctx, fitted(ctx, shown, W - 0.14 * H - labelEnd), W - 0.14 * H, 0.3 * H, ctx.font, 'right');
  if (v && frac !== null) {
    const bw = W - 0.28 * H;
    ctx.fillStyle = TRACK;
    ctx.fillRect(0.14 * H, 0.62 * H, bw, 0.21 * H);
    setFill(ctx, accent, spec.accent);
    ctx.fillRect(0.14 * H, 0.62 * H, bw * Math.max(0, Math.min(1, frac)), 0.21 * H);
  }
}

// ---- the catalogue ----

function drawClock(ctx: Ctx, w: Widget, env: DrawEnv): void {
  fillBackground(ctx, w.style);
  const c = w.config ?? {};
  const h24 = c.h24 !== false;
  const seconds = c.showSeconds !== false;
  const date = c.showDate !== false;
  const now = env.data.now;
  let hour = now.getHours();
  if (!h24) hour = hour % 12 || 12;
  setFill(ctx, w.style?.fg, DEFAULT_FG);
  text(ctx, `${pad2(hour)}:${pad2(now.getMinutes())}`, 10, 36, 'bold 46px monospace');
  if (seconds) {
    setFill(ctx, w.style?.accent, '#7ee787');
    text(ctx, pad2(now.getSeconds()), 186, 32, 'bold 26px monospace');
  }
  if (!h24) {
    setFill(ctx, w.style?.fg, DEFAULT_FG);
    text(ctx, now.getHours() < 12 ? 'AM' : 'PM', 186, seconds ? 52 : 38, 'bold 14px sans-serif');
  }
  if (date) {
    setFill(ctx, w.style?.sub, DEFAULT_SUB);
    text(ctx, `${now.getMonth() + 1}/${now.getDate()} ${env.data.weekday(now)}`, 188, 56, '15px sans-serif');
  }
}

function drawAnalogClock(ctx: Ctx, w: Widget, env: DrawEnv): void {
  fillBackground(ctx, w.style);
  unscale(ctx, env);
  const { W, H } = env;
  const r = Math.min(W, H) / 2 - 4;
  if (r <= 0) return;
  const cx = W / 2;
  const cy = H / 2;
  setStroke(ctx, w.style?.sub, DEFAULT_SUB);
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.arc(cx, cy, r, 0, Math.PI * 2);
  ctx.stroke();
  for (let i = 0; i < 12; i++) {
    const long = i % 3 === 0;
    const a = (i / 12) * Math.PI * 2;
    const len = long ? 6 : 3;
    ctx.lineWidth = long ? 2 : 1;
    ctx.beginPath();
    ctx.moveTo(cx + Math.sin(a) * r, cy - Math.cos(a) * r);
    ctx.lineTo(cx + Math.sin(a) * (r - len), cy - Math.cos(a) * (r - len));
    ctx.stroke();
  }
  const now = env.data.now;
  const sec = now.getSeconds() + now.getMilliseconds() / 1000;
  const min = now.getMinutes() + sec / 60;
  const hour = (now.getHours() % 12) + min / 60;
  const hand = (turn: number, len: number, width: number) => {
    const a = turn * Math.PI * 2;
    ctx.lineWidth = width;
    ctx.beginPath();
    ctx.moveTo(cx, cy);
    ctx.lineTo(cx + Math.sin(a) * len, cy - Math.cos(a) * len);
    ctx.stroke();
  };
  ctx.lineCap = 'round';
  setStroke(ctx, w.style?.fg, DEFAULT_FG);
  hand(hour / 12, 0.5 * r, 4);
  hand(min / 60, 0.72 * r, 3);
  setStroke(ctx, w.style?.accent, '#7ee787');
  hand(Math.floor(sec) / 60, 0.82 * r, 1.5);
  setFill(ctx, w.style?.accent, '#7ee787');
  ctx.beginPath();
  ctx.arc(cx, cy, 3, 0, Math.PI * 2);
  ctx.fill();
}

function drawCountdown(ctx: Ctx, w: Widget, env: DrawEnv): void {
  fillBackground(ctx, w.style);
  const left = countdownText(w.config?.target, env.data.now);
  if (!left) {
    setFill(ctx, w.style?.sub, DEFAULT_SUB);
    text(ctx, '--', 142, 38, '16px sans-serif', 'center');
    return;
  }
  if (left.done) setFill(ctx, w.style?.accent, '#ff7b72');
  else setFill(ctx, w.style?.fg, DEFAULT_FG);
  text(ctx, left.text, 142, 38, 'bold 34px monospace', 'center');
}

function drawPerCpu(ctx: Ctx, w: Widget, env: DrawEnv): void {
  fillBackground(ctx, w.style);
  const cores = env.data.stats?.perCpu ?? [];
  if (cores.length === 0) {
    ctx.fillStyle = DEFAULT_SUB;
    text(ctx, '--', 142, 38, '16px sans-serif', 'center');
    return;
  }
  const gap = cores.length > 24 ? 1 : 2;
  const bw = (SCREEN_W - gap * (cores.length - 1)) / cores.length;
  cores.forEach((c, i) => {
    const share = Math.max(0, Math.min(1, (c ?? 0) / 100));
    const h = Math.max(1, share * 72);
    if (w.style?.accent) setFill(ctx, w.style.accent, '#7ee787');
    else ctx.fillStyle = `hsl(${120 - 120 * share}, 85%, 55%)`;
    ctx.fillRect(i * (bw + gap), SCREEN_H - 2 - h, bw, h);
  });
}

export function metricValue(s: SystemStats | null, metric: GraphMetric | undefined): number {
  if (!s) return 0;
  const v =
    metric === 'mem'
      ? s.memTotal
        ? s.memUsed / s.memTotal
        : 0
      : metric === 'gpu'
        ? (s.gpuUsage ?? 0) / 100
        : metric === 'gputemp'
          ? (s.gpuTemp ?? 0) / 100
          : metric === 'cputemp'
            ? (s.cpuTemp ?? 0) / 100
            : (s.cpu ?? 0) / 100;
  return Math.max(0, Math.min(1, Number.isFinite(v) ? v : 0));
}

export const GRAPH_POINTS = 140;

function drawGraph(ctx: Ctx, w: Widget, env: DrawEnv): void {
  fillBackground(ctx, w.style);
  let g = env.memory.graphs.get(env.key);
  if (!g) env.memory.graphs.set(env.key, (g = { values: [], lastStats: null }));
  // One point per statistics answer, so that the line spans the same time at any frame rate.
  if (env.data.stats !== g.lastStats) {
    g.lastStats = env.data.stats;
    g.values.push(metricValue(env.data.stats, w.config?.metric));
    if (g.values.length > GRAPH_POINTS) g.values.splice(0, g.values.length - GRAPH_POINTS);
  }
  const step = SCREEN_W / (GRAPH_POINTS - 1);
  setStroke(ctx, w.style?.accent, '#7ee787');
  ctx.lineWidth = 2;
  ctx.beginPath();
  const start = GRAPH_POINTS - g.values.length;
  g.values.forEach((v, i) => {
    const x = (start + i) * step;
    const y = 75 - v * 74;
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  });
  ctx.stroke();
  const last = g.values[g.values.length - 1] ?? 0;
  setFill(ctx, w.style?.fg, DEFAULT_FG);
  ctx.font = 'bold 16px sans-serif';
  ctx.textAlign = 'left';
  ctx.textBaseline = 'top';
  ctx.fillText(`${Math.round(last * 100)}%`, 6, 4);
}

function drawLayer(ctx: Ctx, w: Widget, env: DrawEnv): void {
  fillBackground(ctx, w.style);
  setFill(ctx, w.style?.sub, DEFAULT_SUB);
  text(ctx, 'LAYER', 10, 14, 'bold 15px sans-serif');
  setFill(ctx, w.style?.fg, '#7ee787');
  text(ctx, `L${env.data.layer + 1}`, 142, 44, 'bold 48px sans-serif', 'center');
}

function drawText(ctx: Ctx, w: Widget, env: DrawEnv): void {
  fillBackground(ctx, w.style);
  const s = w.config?.text || env.data.customText || 'Veltrix';
  ctx.font = 'bold 40px sans-serif';
  const unit = ctx.measureText(s).width + 60;
  const offset = w.config?.scroll !== false && unit > 0 ? env.data.textOffset % unit : 0;
  setFill(ctx, w.style?.fg, DEFAULT_FG);
  for (let x = -offset; x < SCREEN_W; x += unit) text(ctx, s, x, 38, ctx.font);
}

function drawNowPlaying(ctx: Ctx, w: Widget, env: DrawEnv): void {
  const np = env.data.nowPlaying;
  if (!np || (!np.title && !np.artist)) return placeholder(ctx, env, env.data.texts.notPlaying);
  fillBackground(ctx, w.style);
  setFill(ctx, w.style?.accent, '#7ee787');
  text(ctx, np.playing ? '▶' : '⏸', 8, 22, 'bold 18px sans-serif');
  setFill(ctx, w.style?.fg, DEFAULT_FG);
  ctx.font = 'bold 20px sans-serif';
  text(ctx, fitted(ctx, np.title, 248), 30, 22, ctx.font);
  setFill(ctx, w.style?.sub, DEFAULT_SUB);
  ctx.font = '15px sans-serif';
  text(ctx, fitted(ctx, np.artist, 266), 10, 52, ctx.font);
}

export const VIZ_BARS = 56;

/** The 56 visualiser values from spectrum bins, 0..1, before smoothing. */
export function vizValues(freq: Uint8Array, gain: number, range: number): Float32Array {
  const out = new Float32Array(VIZ_BARS);
  const m = Math.max(1, Math.floor(freq.length * range));
  for (let i = 0; i < VIZ_BARS; i++) {
    const from = Math.floor((i * m) / VIZ_BARS);
    const to = Math.max(from + 1, Math.floor(((i + 1) * m) / VIZ_BARS));
    let peak = 0;
    for (let j = from; j < to; j++) peak = Math.max(peak, freq[j] ?? 0);
    out[i] = Math.max(0, Math.min(1, (peak / 255) * gain));
  }
  return out;
}

/** Rises at once, falls by `decay` of the difference; decay 1 is the raw values. */
export function smooth(held: Float32Array, next: Float32Array, decay: number): Float32Array {
  for (let i = 0; i < next.length; i++) {
    const h = held[i] ?? 0;
    const v = next[i] ?? 0;
    held[i] = v >= h || decay >= 1 ? v : h + decay * (v - h);
  }
  return held;
}

function drawAudio(ctx: Ctx, w: Widget, env: DrawEnv): void {
  const audio = env.data.audio;
  if (!audio) return placeholder(ctx, env, env.data.texts.noAudio, PLACEHOLDER_BG);
  ctx.fillStyle = PLACEHOLDER_BG;
  ctx.fillRect(0, 0, SCREEN_W, SCREEN_H);
  const c = w.config ?? {};
  const gain = finite(c.vizGain, 1);
  const style: VizStyle = c.vizStyle ?? 'bars';
  if (style === 'wave') {
    ctx.strokeStyle = '#7ee787';
    ctx.lineWidth = 2;
    ctx.beginPath();
    const n = audio.wave.length;
    for (let i = 0; i < n; i++) {
      const v = Math.max(-1, Math.min(1, (((audio.wave[i] ?? 128) - 128) / 128) * gain));
      const x = n > 1 ? (i / (n - 1)) * SCREEN_W : 0;
      const y = 38 - v * (38 - 2);
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
    return;
  }
  let values = vizValues(audio.freq, gain, finite(c.vizRange, 0.8));
  const decay = finite(c.vizDecay, 1);
  if (decay < 1) {
    let held = env.memory.viz.get(env.key);
    if (!held) env.memory.viz.set(env.key, (held = new Float32Array(VIZ_BARS)));
    values = smooth(held, values, decay);
  }
  const bw = (SCREEN_W - (VIZ_BARS - 1)) / VIZ_BARS;
  if (style === 'dots') {
    unscale(ctx, env);
    const { W, H } = env;
    const col = W / VIZ_BARS;
    const r = Math.max(1, Math.min(col / 2 - 1, 0.14 * H));
    values.forEach((v, i) => {
      ctx.fillStyle = `hsl(${(i / VIZ_BARS) * 280}, 85%, 60%)`;
      ctx.beginPath();
      ctx.arc(i * col + col / 2, H - Math.max(r, v * (H - r)), r, 0, Math.PI * 2);
      ctx.fill();
    });
    return;
  }
  values.forEach((v, i) => {
    const x = i * (bw + 1);
    if (style === 'mirror') {
      const h = Math.max(0.5, v * 38);
      ctx.fillStyle = `hsl(${180 + (i / VIZ_BARS) * 120}, 85%, 58%)`;
      ctx.fillRect(x, 38 - h, bw, 2 * h);
    } else {
      const h = Math.max(1, v * SCREEN_H);
      ctx.fillStyle = `hsl(${(i / VIZ_BARS) * 280}, 85%, 55%)`;
      ctx.fillRect(x, SCREEN_H - h, bw, h);
    }
  });
}

function finite(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function drawMirror(ctx: Ctx, _w: Widget, env: DrawEnv): void {
  const m = env.data.mirror;
  if (!m) return placeholder(ctx, env, env.data.texts.noMirror, PLACEHOLDER_BG);
  ctx.drawImage(m.source, 0, 0, SCREEN_W, SCREEN_H);
}

/** Where a picture of natural size (sw, sh) lands in a W × H box. */
export function fitBox(sw: number, sh: number, W: number, H: number, fit: Fit | undefined): Rect4 {
  if (fit === 'stretch' || sw <= 0 || sh <= 0) return { x: 0, y: 0, w: W, h: H };
  const k = fit === 'cover' ? Math.max(W / sw, H / sh) : Math.min(W / sw, H / sh);
  const w = sw * k;
  const h = sh * k;
  return { x: (W - w) / 2, y: (H - h) / 2, w, h };
}

export interface Rect4 {
  x: number;
  y: number;
  w: number;
  h: number;
}

function drawMedia(ctx: Ctx, w: Widget, env: DrawEnv): void {
  const pic = env.data.media(w);
  if (!pic) return placeholder(ctx, env, env.data.texts.noMedia, PLACEHOLDER_BG);
  unscale(ctx, env);
  setFill(ctx, w.style?.bg === 'transparent' ? undefined : w.style?.bg, '#000000');
  ctx.fillRect(0, 0, env.W, env.H);
  const b = fitBox(pic.width, pic.height, env.W, env.H, w.config?.fit);
  ctx.drawImage(pic.source, b.x, b.y, b.w, b.h);
}

function roundedPath(ctx: Ctx, W: number, H: number, r: number): void {
  const rr = Math.max(0, Math.min(r, W / 2, H / 2));
  ctx.beginPath();
  ctx.moveTo(rr, 0);
  ctx.arcTo(W, 0, W, H, rr);
  ctx.arcTo(W, H, 0, H, rr);
  ctx.arcTo(0, H, 0, 0, rr);
  ctx.arcTo(0, 0, W, 0, rr);
  ctx.closePath();
}

function drawImage(ctx: Ctx, w: Widget, env: DrawEnv): void {
  const pic = env.data.image(w);
  if (!pic) return placeholder(ctx, env, env.data.texts.noMedia);
  unscale(ctx, env);
  const radius = finite(w.style?.radius, 0);
  if (radius > 0) {
    roundedPath(ctx, env.W, env.H, Math.min(38, radius));
    ctx.clip();
  }
  const opacity = finite(w.style?.opacity, 1);
  ctx.globalAlpha = Math.max(0.1, Math.min(1, opacity));
  const b = fitBox(pic.width, pic.height, env.W, env.H, w.config?.fit);
  ctx.drawImage(pic.source, b.x, b.y, b.w, b.h);
}

function drawRect(ctx: Ctx, w: Widget, env: DrawEnv): void {
  unscale(ctx, env);
  const s = w.style;
  if (s?.bg && s.bg !== 'transparent') {
    setFill(ctx, s.bg, DEFAULT_BG);
    ctx.fillRect(0, 0, env.W, env.H);
  }
  const sw = finite(s?.strokeWidth, 0);
  if (s?.stroke && sw > 0) {
    setStroke(ctx, s.stroke, '#2a2f3a');
    ctx.lineWidth = sw;
    ctx.strokeRect(sw / 2, sw / 2, env.W - sw, env.H - sw);
  }
}

function drawStats(ctx: Ctx, w: Widget, env: DrawEnv): void {
  fillBackground(ctx, w.style);
  const s = env.data.stats;
  if (!s) {
    setFill(ctx, w.style?.sub, DEFAULT_SUB);
    text(ctx, env.data.texts.loading, 142, 38, '13px sans-serif', 'center');
    return;
  }
  const rows = [12.7, 38, 63.3] as const;
  const bar = (y: number, frac: number, colour: string) => {
    ctx.fillStyle = TRACK;
    ctx.fillRect(54, y - 5.5, 150, 11);
    ctx.fillStyle = colour;
    ctx.fillRect(54, y - 5.5, 150 * Math.max(0, Math.min(1, frac)), 11);
  };
  const label = (s: string, y: number) => {
    setFill(ctx, w.style?.sub, DEFAULT_SUB);
    text(ctx, s, 8, y, 'bold 12px sans-serif');
  };
  const value = (s: string, y: number, x = 276, align: CanvasTextAlign = 'right') => {
    setFill(ctx, w.style?.fg, DEFAULT_FG);
    text(ctx, s, x, y, '12px sans-serif', align);
  };
  label('CPU', rows[0]);
  bar(rows[0], (s.cpu ?? 0) / 100, '#7ee787');
  value(s.cpu == null ? '--' : `${Math.round(s.cpu)}%`, rows[0]);
  label('MEM', rows[1]);
  bar(rows[1], s.memTotal ? s.memUsed / s.memTotal : 0, '#58a6ff');
  value(`${memSize(s.memUsed)}/${memSize(s.memTotal)}`, rows[1]);
  label('NET', rows[2]);
  value(`↑${rate(s.netUp)}  ↓${rate(s.netDown)}`, rows[2], 54, 'left');
}

function drawTest(ctx: Ctx, _w: Widget, env: DrawEnv): void {
  for (let x = 0; x < SCREEN_W; x++) {
    ctx.fillStyle = `hsl(${(x / SCREEN_W) * 360}, 85%, 50%)`;
    ctx.fillRect(x, 0, 1, SCREEN_H);
  }
  ctx.fillStyle = 'rgba(0, 0, 0, 0.8)';
  ctx.fillRect(0, SCREEN_H - 20, SCREEN_W, 20);
  ctx.fillStyle = '#ffffff';
  text(ctx, `STREAM TEST  f=${env.data.frame}`, 6, SCREEN_H - 10, '13px monospace');
}

const NOTE_BAND = 'rgba(0, 0, 0, 0.45)';

function drawScript(ctx: Ctx, w: Widget, env: DrawEnv): void {
  unscale(ctx, env);
  const pic = env.data.script(w, env.W, env.H);
  if (pic?.bitmap) ctx.drawImage(pic.bitmap, 0, 0, env.W, env.H);
  const note = pic?.note;
  if (note) {
    ctx.fillStyle = NOTE_BAND;
    ctx.fillRect(0, env.H / 2 - 8, env.W, 16);
    ctx.fillStyle = note.colour;
    text(ctx, note.text, 4, env.H / 2, '10px sans-serif');
  }
}

type Draw = (ctx: Ctx, w: Widget, env: DrawEnv) => void;

const DRAW: Record<string, Draw> = {
  clock: drawClock,
  analogclock: drawAnalogClock,
  countdown: drawCountdown,
  percpu: drawPerCpu,
  graph: drawGraph,
  layer: drawLayer,
  text: drawText,
  nowplaying: drawNowPlaying,
  audio: drawAudio,
  mirror: drawMirror,
  media: drawMedia,
  image: drawImage,
  rect: drawRect,
  script: drawScript,
  stats: drawStats,
  test: drawTest,
};

/** Draws one widget in its 284 × 76 space (the caller clips, translates and scales). */
export function drawWidget(ctx: Ctx, w: Widget, env: DrawEnv): void {
  const tile = TILES[w.type];
  if (tile) return drawTile(ctx, w, env, tile);
  (DRAW[w.type] ?? drawTest)(ctx, w, env);
}

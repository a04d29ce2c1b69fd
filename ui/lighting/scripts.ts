// LED scripts: the stored list, its defaults, the template and samples, and the script file.

export interface LedScript {
  id: string;
  name: string;
  src: string;
  params: Record<string, unknown>;
}

export const SCRIPT_FILE_FORMAT = 'veltrix-led-script';
export const DEFAULT_SCRIPT_NAME = '默认';

const TEMPLATE_BODY = `// USE_AUDIO
const speed = api.param('speed', { label: '速度', type: 'range', min: 0, max: 100, default: 30 });
for (let i = 0; i < api.n; i++) {
  let v = 1;
  if (api.freq && api.freq.length) {
    v = Math.max(0.12, api.freq[Math.floor((i / api.n) * api.freq.length * 0.6)] / 255);
  }
  const [r, g, b] = api.hsv((360 * i) / api.n + (api.t * speed) / 1000, 1, v);
  api.set(i, r, g, b);
}
`;

/** The default template; models without live keys leave `keys` out of the first line. */
export function defaultTemplate(withKeys: boolean): string {
  const members = withKeys
    ? 'n, t, frame, freq, wave, keys, set(i,r,g,b), hsv(h,s,v)->[r,g,b], param, state'
    : 'n, t, frame, freq, wave, set(i,r,g,b), hsv(h,s,v)->[r,g,b], param, state';
  return `// api: { ${members} }\n${TEMPLATE_BODY}`;
}

export interface SampleScript {
  id: string;
  name: string;
  src: string;
}

export const SAMPLE_SCRIPTS: readonly SampleScript[] = [
  {
    id: 'aurora-comet',
    name: '极光彗星',
    src: `// USE_AUDIO
const speed = api.param('speed', { label: '速度', type: 'range', min: 0, max: 100, default: 50 });
const tail = api.param('tail', { label: '拖尾', type: 'range', min: 10, max: 95, default: 65 });
const sat = api.param('sat', { label: '饱和度', type: 'range', min: 0, max: 100, default: 100 });
const s = api.state;
if (!s.glow || s.glow.length !== api.n) { s.glow = new Array(api.n).fill(0); s.last = api.t; s.bass = 0; }
const dt = Math.max(0, api.t - s.last);
s.last = api.t;
const decay = 0.5 + (tail / 100) * 0.48;
for (let i = 0; i < api.n; i++) s.glow[i] *= decay;
s.pos = ((s.pos || 0) + dt * (0.0008 + (speed / 100) * 0.006)) % api.n;
const head = Math.floor(s.pos), frac = s.pos - head;
s.glow[head] = Math.max(s.glow[head], 1 - frac);
s.glow[(head + 1) % api.n] = Math.max(s.glow[(head + 1) % api.n], frac);
let boost = 1;
if (api.freq && api.freq.length) {
  const m = Math.max(1, Math.floor(api.freq.length * 0.12));
  let sum = 0;
  for (let k = 0; k < m; k++) sum += api.freq[k];
  const bass = sum / m / 255;
  boost = 1 + 0.8 * bass;
  if (bass - s.bass > 0.16) s.glow[Math.floor(Math.random() * api.n)] = 1;
  s.bass = bass;
}
s.hue = ((s.hue || 0) + dt * (0.02 + (speed / 100) * 0.1)) % 360;
for (let i = 0; i < api.n; i++) {
  const [r, g, b] = api.hsv(s.hue + (360 * i) / api.n, sat / 100, Math.min(1, s.glow[i] * boost));
  api.set(i, r, g, b);
}
`,
  },
  {
    id: 'plasma',
    name: '等离子',
    src: `const speed = api.param('speed', { label: '速度', type: 'range', min: 0, max: 100, default: 50 });
const dens = api.param('dens', { label: '密度', type: 'range', min: 10, max: 100, default: 50 });
const t = (api.t / 1000) * (0.3 + (speed / 100) * 1.5);
for (let i = 0; i < api.n; i++) {
  const x = (i / api.n) * (dens / 25);
  const a = Math.sin(x + t);
  const b = Math.sin(1.7 * x - 1.3 * t + 2);
  const c = Math.sin(0.8 * (x + 0.25 * t));
  const v = Math.max(0.12, 0.45 + 0.55 * Math.sin(a + b + t));
  const [r, g, bl] = api.hsv(((a + b + c) / 3) * 200 + 40 * t, 1, v);
  api.set(i, r, g, bl);
}
`,
  },
  {
    id: 'music-pulse',
    name: '音乐律动',
    src: `// USE_AUDIO
const sens = api.param('sens', { label: '灵敏度', type: 'range', min: 0, max: 100, default: 60 });
const s = api.state;
if (!s.spark || s.spark.length !== api.n) s.spark = new Array(api.n).fill(0);
const k = 1 + (sens / 100) * 3;
let bass = 0, treble = 0;
const f = api.freq;
if (f && f.length) {
  const lo = Math.max(1, Math.floor(f.length * 0.15));
  let sum = 0;
  for (let i = 0; i < lo; i++) sum += f[i];
  bass = Math.min(1, (sum / lo / 255) * k);
  const from = Math.floor(f.length * 0.55);
  sum = 0;
  for (let i = from; i < f.length; i++) sum += f[i];
  treble = Math.min(1, (sum / Math.max(1, f.length - from) / 255) * k);
}
for (let i = 0; i < api.n; i++) s.spark[i] *= 0.82;
if (treble > 0.35 && Math.random() < treble) s.spark[Math.floor(Math.random() * api.n)] = 1;
for (let i = 0; i < api.n; i++) {
  const v = Math.max(0.04, Math.min(1, bass * (0.6 + 0.4 * Math.sin((2 * Math.PI * i) / api.n + 0.004 * api.t)) + s.spark[i]));
  const [r, g, b] = api.hsv(api.t * 0.05 + bass * 140 + 14 * i, s.spark[i] > 0.5 ? 0.15 : 1, v);
  api.set(i, r, g, b);
}
`,
  },
  {
    id: 'key-react',
    name: '按键点亮',
    src: `// USE_KEYS
const hue = api.param('hue', { label: '色相', type: 'range', min: 0, max: 360, default: 160 });
const fade = api.param('fade', { label: '余辉', type: 'range', min: 0, max: 95, default: 70 });
const s = api.state;
if (!s.glow || s.glow.length !== api.n) s.glow = new Array(api.n).fill(0);
for (let i = 0; i < api.n; i++) {
  if (api.keys[i]) s.glow[i] = 1;
  else s.glow[i] *= 0.3 + (fade / 100) * 0.69;
  const [r, g, b] = api.hsv(hue + 6 * i, 1, s.glow[i]);
  api.set(i, r, g, b);
}
`,
  },
  {
    id: 'cs2-hp',
    name: 'CS2 血量',
    src: `// GSI
const g = api.gsi;
if (!g) {
  for (let i = 0; i < api.n; i++) api.set(i, 6, 6, 10);
} else {
  const me = g.provider && g.provider.steamid;
  const p = g.player;
  const hp = p && p.steamid === me && p.state ? Number(p.state.health) || 0 : 0;
  let r = 255, gb = Math.round((255 * Math.max(0, Math.min(100, hp))) / 100);
  if (hp <= 25) {
    const k = 0.4 + 0.6 * (0.5 + 0.5 * Math.sin(0.006 * api.t));
    r *= k;
    gb *= k;
  }
  for (let i = 0; i < api.n; i++) api.set(i, r, gb, gb);
}
`,
  },
];

export function newScriptId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  !!v && typeof v === 'object' && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;

/** Parameter values as a plain object of own entries (no `__proto__`, no arrays). */
export function plainParams(v: unknown): Record<string, unknown> | null {
  if (!isPlainObject(v)) return null;
  const out: Record<string, unknown> = {};
  for (const [k, val] of Object.entries(v)) {
    if (k === '__proto__') continue;
    out[k] = val;
  }
  return out;
}

/** One stored script made usable. */
export function normaliseScript(raw: unknown, template: string): LedScript {
  const o = isPlainObject(raw) ? raw : {};
  const id = typeof o.id === 'string' && o.id.trim() !== '' ? o.id : newScriptId();
  return {
    id,
    name: typeof o.name === 'string' && o.name !== '' ? o.name : 'Script',
    src: typeof o.src === 'string' ? o.src : template,
    params: plainParams(o.params) ?? {},
  };
}

/** The stored list with an active id that names one of them; never empty. */
export function normaliseScripts(
  stored: Record<string, unknown>,
  template: string,
): { scripts: LedScript[]; activeScriptId: string } {
  let scripts: LedScript[] = [];
  if (Array.isArray(stored.scripts)) scripts = stored.scripts.map((s) => normaliseScript(s, template));
  else if (typeof stored.scriptSrc === 'string' || stored.scriptParams !== undefined) {
    // The older form kept one script inline.
    scripts = [
      normaliseScript({ name: DEFAULT_SCRIPT_NAME, src: stored.scriptSrc, params: stored.scriptParams }, template),
    ];
  }
  // Two entries with one id would make selection ambiguous.
  const seen = new Set<string>();
  for (const s of scripts) {
    if (seen.has(s.id)) s.id = newScriptId();
    seen.add(s.id);
  }
  if (scripts.length === 0) scripts = [{ id: newScriptId(), name: DEFAULT_SCRIPT_NAME, src: template, params: {} }];
  const first = scripts[0] as LedScript;
  const active = scripts.find((s) => s.id === stored.activeScriptId) ?? first;
  return { scripts, activeScriptId: active.id };
}

export function scriptFileText(s: LedScript): string {
  return JSON.stringify(
    { format: SCRIPT_FILE_FORMAT, version: 1, name: s.name, src: s.src, params: s.params },
    null,
    2,
  );
}

export function scriptFileName(name: string): string {
  const base = name.replace(/[^\p{L}\p{N}_.-]+/gu, '_');
  return `${base === '' ? 'led-script' : base}.json`;
}

/** A script file's content, or null when it is not one. */
export function parseScriptFile(text: string): { name: string; src: string; params: Record<string, unknown> } | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isPlainObject(v) || v.format !== SCRIPT_FILE_FORMAT || typeof v.src !== 'string') return null;
  return {
    name: typeof v.name === 'string' && v.name !== '' ? v.name : 'Imported',
    src: v.src,
    params: plainParams(v.params) ?? {},
  };
}

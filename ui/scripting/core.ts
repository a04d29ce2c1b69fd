// What a script frame needs, shared by the worker that runs user code and by the page (built-in
// effects, preview without a worker in tests). No DOM, no host access.

export type Rgb = [number, number, number];

/** One channel: rounded and held to 0..255; anything not a number is 0. */
export function channel(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(v);
  if (!Number.isFinite(n)) return n === Infinity ? 255 : 0;
  return Math.min(255, Math.max(0, Math.round(n)));
}

/** h in degrees (any value, wrapped), s and v in 0..1. */
export function hsv(h: number, s: number, v: number): Rgb {
  const hh = ((Number(h) % 360) + 360) % 360 || 0;
  const ss = Math.min(1, Math.max(0, Number(s) || 0));
  const vv = Math.min(1, Math.max(0, Number(v) || 0));
  const c = vv * ss;
  const x = c * (1 - Math.abs(((hh / 60) % 2) - 1));
  const m = vv - c;
  const [r, g, b]: Rgb =
    hh < 60
      ? [c, x, 0]
      : hh < 120
        ? [x, c, 0]
        : hh < 180
          ? [0, c, x]
          : hh < 240
            ? [0, x, c]
            : hh < 300
              ? [x, 0, c]
              : [c, 0, x];
  return [channel((r + m) * 255), channel((g + m) * 255), channel((b + m) * 255)];
}

export interface ScriptMarkers {
  audio: boolean;
  keys: boolean;
  gsi: boolean;
}

/** Marker words anywhere in the source, whole words only (comments count). */
export function scriptMarkers(src: string): ScriptMarkers {
  return {
    audio: /(?<![\w$])USE_AUDIO(?![\w$])/.test(src),
    keys: /(?<![\w$])USE_KEYS(?![\w$])/.test(src),
    gsi: /(?<![\w$])GSI(?![\w$])/.test(src),
  };
}

export interface ParamOption {
  label: string;
  value: string;
}

export interface ParamDecl {
  key: string;
  type: string;
  label: string;
  options?: ParamOption[];
  min?: number;
  max?: number;
  step?: number;
  default?: unknown;
}

const own = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

/** A declaration as the editor shows it, from whatever the script passed. */
export function normaliseDecl(key: unknown, options: unknown): ParamDecl {
  const o: Record<string, unknown> = options && typeof options === 'object' ? (options as Record<string, unknown>) : {};
  const k = String(key);
  const read = (f: string) => (own(o, f) ? o[f] : undefined);
  const decl: ParamDecl = {
    key: k,
    type: typeof read('type') === 'string' ? (read('type') as string) : 'text',
    label: typeof read('label') === 'string' ? (read('label') as string) : k,
  };
  const opts = read('options');
  if (Array.isArray(opts)) {
    decl.options = opts.map((x: unknown) => {
      if (x && typeof x === 'object') {
        const r = x as Record<string, unknown>;
        const value = String(own(r, 'value') ? r.value : own(r, 'label') ? r.label : '');
        return { label: String(own(r, 'label') ? r.label : value), value };
      }
      return { label: String(x), value: String(x) };
    });
  }
  for (const f of ['min', 'max', 'step'] as const) {
    const v = num(read(f));
    if (v !== undefined) decl[f] = v;
  }
  if (own(o, 'default')) decl.default = o.default;
  return decl;
}

/** Same list for the editor: key, type, label, options, min, max, step. */
export function sameDecls(a: readonly ParamDecl[] | null, b: readonly ParamDecl[]): boolean {
  if (!a || a.length !== b.length) return false;
  return a.every((x, i) => {
    const y = b[i];
    return (
      !!y &&
      x.key === y.key &&
      x.type === y.type &&
      x.label === y.label &&
      x.min === y.min &&
      x.max === y.max &&
      x.step === y.step &&
      JSON.stringify(x.options ?? null) === JSON.stringify(y.options ?? null)
    );
  });
}

/** `param()` for one run: the stored value when the script's own values hold the key, else the default. */
export function paramReader(values: Record<string, unknown>, declared: ParamDecl[]) {
  return (key: unknown, options?: unknown): unknown => {
    const decl = normaliseDecl(key, options);
    if (!declared.some((d) => d.key === decl.key)) declared.push(decl);
    return own(values, decl.key) ? values[decl.key] : decl.default;
  };
}

export interface LedFrameInputs {
  n: number;
  t: number;
  frame: number;
  now: number;
  freq: Uint8Array | null;
  wave: Uint8Array | null;
  keys: boolean[];
  gsi: unknown;
  params: Record<string, unknown>;
}

/** The `api` of one LED frame writing into `out` (n × 3 bytes). */
export function ledApi(inputs: LedFrameInputs, out: Uint8Array, state: Record<string, unknown>, declared: ParamDecl[]) {
  const n = inputs.n;
  return {
    n,
    t: inputs.t,
    frame: inputs.frame,
    now: new Date(inputs.now),
    freq: inputs.freq,
    wave: inputs.wave,
    keys: inputs.keys,
    gsi: inputs.gsi,
    set(i: number, r: number, g: number, b: number): void {
      if (!Number.isInteger(i) || i < 0 || i >= n) return;
      out[i * 3] = channel(r);
      out[i * 3 + 1] = channel(g);
      out[i * 3 + 2] = channel(b);
    },
    hsv,
    param: paramReader(inputs.params, declared),
    state,
  };
}

export interface LedBatch {
  /** n × 3 bytes per frame, frame after frame. */
  out: Uint8Array;
  /** What the first failing frame threw (the frames after it repeat it). */
  error: unknown;
  failed: boolean;
  /** Frames the script ran. */
  ran: number;
  /** The parameters the last frame run declared. */
  declared: ParamDecl[];
}

/**
 * Runs an LED script for `count` frames, `stepMs` apart from `inputs` on: each frame sees its own
 * time, clock and frame number, and the state the frame before it left. A frame that throws ends
 * the batch; the frames after it show what it left, as separate runs would have until the next.
 */
export function runLedBatch(
  fn: (api: ReturnType<typeof ledApi>) => void,
  inputs: LedFrameInputs,
  state: Record<string, unknown>,
  count: number,
  stepMs: number,
): LedBatch {
  const size = inputs.n * 3;
  const out = new Uint8Array(size * count);
  let declared: ParamDecl[] = [];
  let error: unknown = null;
  let failed = false;
  let ran = 0;
  while (ran < count && !failed) {
    declared = [];
    const at = ran * stepMs;
    const frame = ran === 0 ? inputs : { ...inputs, t: inputs.t + at, now: inputs.now + at, frame: inputs.frame + ran };
    try {
      fn(ledApi(frame, out.subarray(ran * size, (ran + 1) * size), state, declared));
    } catch (e) {
      error = e;
      failed = true;
    }
    ran++;
  }
  for (let i = ran; i < count; i++) out.copyWithin(i * size, (ran - 1) * size, ran * size);
  return { out, error, failed, ran, declared };
}

/** Calls `close` on every value of a script state that has one; one failing close stops no other. */
export function closeState(state: Record<string, unknown>): string[] {
  const errors: string[] = [];
  for (const key of Object.keys(state)) {
    const v = state[key];
    try {
      const close = v && (typeof v === 'object' || typeof v === 'function') ? (v as { close?: unknown }).close : null;
      if (typeof close === 'function') (close as () => void).call(v);
    } catch (e) {
      errors.push(e instanceof Error ? e.message : String(e));
    }
    Reflect.deleteProperty(state, key);
  }
  return errors;
}

export type Compiled<F> = { fn: F; error: null } | { fn: null; error: string; line: number | null };

/** Compiled sources by text; small, oldest dropped first. */
export class CompileCache<F> {
  private readonly map = new Map<string, Compiled<F>>();
  constructor(
    private readonly compile: (src: string) => Compiled<F>,
    readonly limit = 16,
  ) {}
  get(src: string): Compiled<F> {
    let c = this.map.get(src);
    if (c) {
      this.map.delete(src);
    } else {
      c = this.compile(src);
      while (this.map.size >= this.limit) {
        const oldest = this.map.keys().next();
        if (oldest.done) break;
        this.map.delete(oldest.value);
      }
    }
    this.map.set(src, c);
    return c;
  }
  get size(): number {
    return this.map.size;
  }
}

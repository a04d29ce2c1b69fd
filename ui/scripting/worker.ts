// The script worker: one per runner. User code gets only its `api` (and, for a canvas, its 2D
// context); the scope is stripped before the first message is read.
import { closeState, CompileCache, paramReader, runLedBatch, sameDecls, type Compiled, type ParamDecl } from './core';
import type { CanvasFrameInputs, FromWorker, ToWorker } from './protocol';
import { MAX_LED_BATCH, STRIPPED_GLOBALS } from './protocol';
import { lockDown } from './sandbox';

const routes = lockDown(globalThis);
const send = (m: FromWorker, transfer?: Transferable[]) => routes.post(m, transfer);

const URL_TAG = 'veltrix-user-script';
type LedFn = (api: unknown) => unknown;
type CanvasFn = (ctx: unknown, api: unknown) => unknown;

function reportedLine(e: unknown): number | null {
  if (!e || typeof e !== 'object') return null;
  const err = e as { line?: unknown; lineNumber?: unknown; stack?: unknown; sourceURL?: unknown };
  const fromStack = typeof err.stack === 'string' ? new RegExp(`${URL_TAG}:(\\d+)`).exec(err.stack) : null;
  if (fromStack?.[1]) return Number(fromStack[1]);
  if (typeof err.line === 'number' && (err.sourceURL === undefined || err.sourceURL === URL_TAG)) return err.line;
  if (typeof err.lineNumber === 'number') return err.lineNumber;
  return null;
}

function build(args: string[], src: string): unknown {
  return new Function(...args, `${src}\n//# sourceURL=${URL_TAG}`);
}

// Engines number the lines of a Function body after a header of their own: measured once.
const lineOffset = (() => {
  try {
    (build(['api'], 'throw new Error("probe")') as () => void)();
  } catch (e) {
    const l = reportedLine(e);
    return l === null ? 0 : l - 1;
  }
  return 0;
})();

function userLine(e: unknown): number | null {
  const l = reportedLine(e);
  return l === null ? null : Math.max(1, l - lineOffset);
}

const message = (e: unknown) =>
  e instanceof Error ? `${e.name === 'Error' ? '' : `${e.name}: `}${e.message}` : String(e);

function compiler<F>(args: string[]) {
  return (src: string): Compiled<F> => {
    try {
      return { fn: build(args, src) as F, error: null };
    } catch (e) {
      return { fn: null, error: message(e), line: userLine(e) };
    }
  };
}

const ledCache = new CompileCache<LedFn>(compiler<LedFn>(['api']));
const canvasCache = new CompileCache<CanvasFn>(compiler<CanvasFn>(['ctx', 'api']));

interface Slot {
  state: Record<string, unknown>;
  decls: ParamDecl[] | null;
  canvas?: OffscreenCanvas;
}
const slots = new Map<string, Slot>();
const slotOf = (key: string): Slot => {
  let s = slots.get(key);
  if (!s) {
    s = { state: {}, decls: null };
    slots.set(key, s);
  }
  return s;
};

function changedDecls(slot: Slot, declared: ParamDecl[]): ParamDecl[] | null {
  if (sameDecls(slot.decls, declared)) return null;
  slot.decls = declared;
  return declared;
}

function runLeds(id: number, slot: Slot, src: string, m: Extract<ToWorker, { op: 'run'; target: 'leds' }>) {
  const count = Math.max(1, Math.min(MAX_LED_BATCH, Math.floor(m.count ?? 1)));
  const c = ledCache.get(src);
  if (!c.fn) {
    const leds = new Uint8Array(m.inputs.n * 3 * count);
    send({ id, kind: 'run', status: 'compile-error', leds, error: c.error, line: c.line, params: null, ms: 0 });
    return;
  }
  const t0 = performance.now();
  const b = runLedBatch(c.fn, m.inputs, slot.state, count, m.stepMs ?? 0);
  const ms = (performance.now() - t0) / b.ran;
  send(
    {
      id,
      kind: 'run',
      status: b.failed ? 'run-error' : 'ok',
      leds: b.out,
      error: b.failed ? message(b.error) : null,
      line: b.failed ? userLine(b.error) : null,
      params: changedDecls(slot, b.declared),
      ms,
    },
    [b.out.buffer],
  );
}

function runCanvas(id: number, slot: Slot, src: string, inputs: CanvasFrameInputs) {
  const c = canvasCache.get(src);
  if (!c.fn) {
    send({ id, kind: 'run', status: 'compile-error', error: c.error, line: c.line, params: null, ms: 0 });
    return;
  }
  const w = Math.max(1, Math.round(inputs.w));
  const h = Math.max(1, Math.round(inputs.h));
  if (typeof OffscreenCanvas === 'undefined') {
    send({
      id,
      kind: 'run',
      status: 'run-error',
      error: 'OffscreenCanvas is not available',
      line: null,
      params: null,
      ms: 0,
    });
    return;
  }
  if (!slot.canvas || slot.canvas.width !== w || slot.canvas.height !== h) slot.canvas = new OffscreenCanvas(w, h);
  const ctx = slot.canvas.getContext('2d');
  if (!ctx) {
    send({ id, kind: 'run', status: 'run-error', error: 'no 2D context', line: null, params: null, ms: 0 });
    return;
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const declared: ParamDecl[] = [];
  const api = {
    w,
    h,
    t: inputs.t,
    now: new Date(inputs.now),
    frame: inputs.frame,
    style: inputs.style,
    data: inputs.data,
    param: paramReader(inputs.params, declared),
    state: slot.state,
  };
  const t0 = performance.now();
  let error: string | null = null;
  let line: number | null = null;
  ctx.save();
  try {
    c.fn(ctx, api);
  } catch (e) {
    error = message(e);
    line = userLine(e);
  }
  ctx.restore();
  const ms = performance.now() - t0;
  const bitmap = slot.canvas.transferToImageBitmap();
  send(
    {
      id,
      kind: 'run',
      status: error ? 'run-error' : 'ok',
      bitmap,
      error,
      line,
      params: changedDecls(slot, declared),
      ms,
    },
    [bitmap],
  );
}

function probe(id: number): void {
  const g = globalThis as unknown as Record<string, unknown>;
  const reachable: Record<string, boolean> = {};
  for (const name of STRIPPED_GLOBALS) reachable[name] = g[name] !== undefined && g[name] !== null;
  reachable.messageHandlers = !!(g.webkit as { messageHandlers?: unknown } | undefined)?.messageHandlers;
  send({ id, kind: 'probe', reachable });
}

routes.listen((e: MessageEvent) => {
  const m = e.data as ToWorker;
  if (!m || typeof m !== 'object') return;
  if (m.op === 'probe') return probe(m.id);
  if (m.op === 'reset') {
    const keys = m.stateKey === null ? [...slots.keys()] : [m.stateKey];
    const closeErrors: string[] = [];
    for (const k of keys) {
      const s = slots.get(k);
      if (!s) continue;
      closeErrors.push(...closeState(s.state));
      slots.delete(k);
    }
    send({ id: m.id, kind: 'reset', closeErrors });
    return;
  }
  if (m.op === 'run') {
    const slot = slotOf(m.stateKey);
    if (m.target === 'leds') runLeds(m.id, slot, m.src, m);
    else runCanvas(m.id, slot, m.src, m.inputs);
  }
});

send({ id: 0, kind: 'ready' });

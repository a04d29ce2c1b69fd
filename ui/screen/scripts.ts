// Script widgets on the shared sandboxed runtime. The compositor draws synchronously, the worker
// answers later: each widget shows the last picture its script returned and asks for the next one
// when its previous run has come back, so a slow script lowers its own rate, never the stream's.
import type { CanvasFrameInputs, ParamDecl, RunOutcome } from '../scripting';
import type { ScriptPicture } from './widgets';
import type { Widget } from './types';

/** The source a new script widget starts with: a text and a size parameter, bg fill, fg text. */
export const SCRIPT_TEMPLATE = `// ctx: 2D context in the widget's real pixels (api.w × api.h)
const text = api.param('text', { type: 'text', label: '文字', default: 'Hi' });
const size = api.param('size', { type: 'number', label: '字号', default: 18, min: 8, max: 48 });
ctx.fillStyle = api.style.bg || '#0b0e14';
ctx.fillRect(0, 0, api.w, api.h);
ctx.fillStyle = api.style.fg || '#7ee787';
ctx.font = 'bold ' + size + 'px sans-serif';
ctx.textBaseline = 'middle';
ctx.fillText(String(text), 6, api.h / 2);
`;

export interface ScriptNotes {
  empty: string;
  untrusted: string;
  compileError: string;
  runError: string;
  timedOut: string;
}

export const NOTE_COLOURS = { empty: '#9aa4b2', untrusted: '#e3b341', error: '#ff7b72' } as const;

/** What the runner offers; `createScriptRunner()` in the app, a fake in tests. */
export interface CanvasRunner {
  runCanvas(src: string, stateKey: string, inputs: CanvasFrameInputs): Promise<RunOutcome>;
  reset(stateKey: string | null): Promise<string[]>;
  reenable(): void;
  dispose(): void;
}

/** Per frame: what every script widget of it sees (besides its own size, style and parameters). */
export interface ScriptFrame {
  t: number;
  now: number;
  frame: number;
  data: Record<string, unknown>;
}

interface Slot {
  src: string;
  bitmap: ImageBitmap | null;
  note: ScriptPicture['note'];
  busy: boolean;
}

export interface ScriptReport {
  /** The last error message (compile, run or time-out), for the editor. */
  error: string | null;
  line: number | null;
  /** The deadline stopped it: it stays off until edited or enabled again. */
  timedOut: boolean;
  params: ParamDecl[] | null;
}

export class ScreenScripts {
  private runner: CanvasRunner | null = null;
  private readonly slots = new Map<string, Slot>();
  /** Editor-facing state by widget id; replaced (not mutated) on change so a shallow ref sees it. */
  reports = new Map<string, ScriptReport>();

  constructor(
    private readonly deps: {
      makeRunner: () => CanvasRunner;
      isTrusted: (src: string) => boolean;
      notes: () => ScriptNotes;
      onReport?: (reports: Map<string, ScriptReport>) => void;
    },
  ) {}

  /** The picture for this frame; starts the widget's next run when its last one has come back. */
  picture(w: Widget, W: number, H: number, frame: ScriptFrame): ScriptPicture {
    const src = w.config?.script ?? '';
    const notes = this.deps.notes();
    let slot = this.slots.get(w.id);
    if (!slot) {
      slot = { src, bitmap: null, note: null, busy: false };
      this.slots.set(w.id, slot);
    }
    if (slot.src !== src) {
      // An edited source: nothing of the old picture or note belongs to it.
      this.drop(slot);
      slot.src = src;
      this.runnerOf().reenable();
    }
    // Decided here rather than by the runner, so the first frame already shows them.
    if (src.trim() === '') return { bitmap: null, note: { text: notes.empty, colour: NOTE_COLOURS.empty } };
    if (!this.deps.isTrusted(src))
      return { bitmap: null, note: { text: notes.untrusted, colour: NOTE_COLOURS.untrusted } };
    if (!slot.busy) this.run(w, src, slot, Math.round(W), Math.round(H), frame);
    return { bitmap: slot.bitmap, note: slot.note };
  }

  private run(w: Widget, src: string, slot: Slot, W: number, H: number, frame: ScriptFrame): void {
    slot.busy = true;
    const inputs: CanvasFrameInputs = {
      w: W,
      h: H,
      t: frame.t,
      now: frame.now,
      frame: frame.frame,
      style: { ...w.style },
      data: frame.data,
      params: { ...w.config?.scriptParams },
    };
    this.runnerOf()
      .runCanvas(src, w.id, inputs)
      .then((out) => {
        slot.busy = false;
        // Removed or edited meanwhile: this answer is for nobody.
        if (this.slots.get(w.id) !== slot || slot.src !== src) {
          out.bitmap?.close();
          return;
        }
        this.take(w.id, slot, out);
      })
      .catch(() => {
        slot.busy = false;
      });
  }

  private take(id: string, slot: Slot, out: RunOutcome): void {
    const notes = this.deps.notes();
    const keepsPicture = out.status === 'ok' || out.status === 'run-error';
    if (keepsPicture && out.bitmap) {
      slot.bitmap?.close();
      slot.bitmap = out.bitmap;
    } else if (!keepsPicture) {
      slot.bitmap?.close();
      slot.bitmap = null;
    }
    const error = (text: string) => ({ text, colour: NOTE_COLOURS.error });
    slot.note =
      out.status === 'run-error'
        ? error(notes.runError)
        : out.status === 'compile-error'
          ? error(notes.compileError)
          : out.status === 'timeout' || out.status === 'stopped'
            ? error(notes.timedOut)
            : out.status === 'untrusted'
              ? { text: notes.untrusted, colour: NOTE_COLOURS.untrusted }
              : out.status === 'empty'
                ? { text: notes.empty, colour: NOTE_COLOURS.empty }
                : null;
    const before = this.reports.get(id);
    const message = out.status === 'timeout' || out.status === 'stopped' ? notes.timedOut : out.error;
    const report: ScriptReport = {
      error: out.status === 'ok' ? null : (message ?? null),
      line: out.status === 'ok' ? null : out.line,
      timedOut: out.status === 'timeout' || out.status === 'stopped',
      params: out.params ?? before?.params ?? null,
    };
    if (
      !before ||
      before.error !== report.error ||
      before.line !== report.line ||
      before.timedOut !== report.timedOut ||
      before.params !== report.params
    ) {
      this.reports = new Map(this.reports).set(id, report);
      this.deps.onReport?.(this.reports);
    }
  }

  /** A deleted widget: its picture, report and script state go (`close` called on state values). */
  async remove(id: string): Promise<void> {
    const slot = this.slots.get(id);
    if (slot) this.drop(slot);
    this.slots.delete(id);
    if (this.reports.has(id)) {
      this.reports = new Map(this.reports);
      this.reports.delete(id);
      this.deps.onReport?.(this.reports);
    }
    if (this.runner) await this.runner.reset(id);
  }

  /** Lets a source the deadline stopped run again (the editor's button, or an edit). */
  reenable(): void {
    this.runner?.reenable();
  }

  dispose(): void {
    for (const s of this.slots.values()) this.drop(s);
    this.slots.clear();
    this.runner?.dispose();
    this.runner = null;
  }

  private drop(slot: Slot): void {
    slot.bitmap?.close();
    slot.bitmap = null;
    slot.note = null;
  }

  private runnerOf(): CanvasRunner {
    this.runner ??= this.deps.makeRunner();
    return this.runner;
  }
}

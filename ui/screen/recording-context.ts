// A 2D context that records what is drawn, for tests of the drawing code under Node. Like a real
// canvas it ignores colours it cannot parse and measures text by a fixed advance per character.

export interface Call {
  op: string;
  args: unknown[];
  fill: string;
  stroke: string;
  font: string;
  align: string;
  alpha: number;
}

const COLOUR = /^(#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})|(rgba?|hsla?)\([^)]*\)|transparent|black|white|red)$/i;

interface State {
  fillStyle: string;
  strokeStyle: string;
  font: string;
  textAlign: string;
  textBaseline: string;
  globalAlpha: number;
  lineWidth: number;
  lineCap: string;
}

export class RecordingContext {
  readonly calls: Call[] = [];
  private state: State = {
    fillStyle: '#000000',
    strokeStyle: '#000000',
    font: '10px sans-serif',
    textAlign: 'start',
    textBaseline: 'alphabetic',
    globalAlpha: 1,
    lineWidth: 1,
    lineCap: 'butt',
  };
  private stack: State[] = [];

  get fillStyle(): string {
    return this.state.fillStyle;
  }
  set fillStyle(v: string) {
    if (typeof v === 'string' && COLOUR.test(v.trim())) this.state.fillStyle = v;
  }
  get strokeStyle(): string {
    return this.state.strokeStyle;
  }
  set strokeStyle(v: string) {
    if (typeof v === 'string' && COLOUR.test(v.trim())) this.state.strokeStyle = v;
  }
  get font(): string {
    return this.state.font;
  }
  set font(v: string) {
    this.state.font = v;
  }
  get textAlign(): string {
    return this.state.textAlign;
  }
  set textAlign(v: string) {
    this.state.textAlign = v;
  }
  get textBaseline(): string {
    return this.state.textBaseline;
  }
  set textBaseline(v: string) {
    this.state.textBaseline = v;
  }
  get globalAlpha(): number {
    return this.state.globalAlpha;
  }
  set globalAlpha(v: number) {
    if (Number.isFinite(v) && v >= 0 && v <= 1) this.state.globalAlpha = v;
  }
  get lineWidth(): number {
    return this.state.lineWidth;
  }
  set lineWidth(v: number) {
    this.state.lineWidth = v;
    this.record('lineWidth', [v]);
  }
  get lineCap(): string {
    return this.state.lineCap;
  }
  set lineCap(v: string) {
    this.state.lineCap = v;
  }

  save(): void {
    this.stack.push({ ...this.state });
    this.record('save', []);
  }
  restore(): void {
    const s = this.stack.pop();
    if (s) this.state = s;
    this.record('restore', []);
  }
  get depth(): number {
    return this.stack.length;
  }

  measureText(text: string): { width: number } {
    const size = Number(/(\d+(\.\d+)?)px/.exec(this.state.font)?.[1] ?? 10);
    return { width: [...text].length * size * 0.6 };
  }

  private record(op: string, args: unknown[]): void {
    const s = this.state;
    this.calls.push({
      op,
      args,
      fill: s.fillStyle,
      stroke: s.strokeStyle,
      font: s.font,
      align: s.textAlign,
      alpha: s.globalAlpha,
    });
  }

  texts(): string[] {
    return this.calls.filter((c) => c.op === 'fillText').map((c) => String(c.args[0]));
  }

  ops(...names: string[]): Call[] {
    return this.calls.filter((c) => names.includes(c.op));
  }
}

const RECORDED = [
  'setTransform',
  'fillRect',
  'strokeRect',
  'fillText',
  'beginPath',
  'rect',
  'clip',
  'translate',
  'scale',
  'arc',
  'arcTo',
  'moveTo',
  'lineTo',
  'closePath',
  'stroke',
  'fill',
  'drawImage',
] as const;

for (const op of RECORDED) {
  Object.defineProperty(RecordingContext.prototype, op, {
    value(this: RecordingContext, ...args: unknown[]) {
      (this as unknown as { record(op: string, a: unknown[]): void }).record(op, args);
    },
  });
}

/** The recorder where drawing code wants a canvas context. */
export function recordingContext(): RecordingContext & CanvasRenderingContext2D {
  return new RecordingContext() as RecordingContext & CanvasRenderingContext2D;
}

// Runs PC macros on the host: keeps the report state the device's inject interface expects and
// sends a whole report of a kind after every change of that kind.
import { INJECT_KIND, OP, PC_KIND, pcDelayMs, type MacroInstruction } from './macro-instructions';

export type InjectKind = 1 | 2 | 3 | 4;
export type Inject = (kind: InjectKind, report: Uint8Array) => Promise<void>;
export type Sleep = (ms: number, signal: AbortSignal) => Promise<void>;

export const REPORT_LENGTH: Readonly<Record<InjectKind, number>> = { 1: 23, 2: 4, 3: 4, 4: 8 };
export const TAP_GAP_MS = 8;
export const MAX_REPEAT_DEPTH = 4;
export const MAX_EXECUTED = 100_000;
const ALL_KINDS: InjectKind[] = [1, 2, 3, 4];

interface Pressed {
  keyboard: Set<number>;
  mouse: Set<number>;
  /** In press order: the report carries one usage, the latest still held. */
  consumer: number[];
  gamepad: Set<number>;
}

const emptyPressed = (): Pressed => ({ keyboard: new Set(), mouse: new Set(), consumer: [], gamepad: new Set() });
const anyPressed = (p: Pressed) => p.keyboard.size + p.mouse.size + p.consumer.length + p.gamepad.size > 0;

/**
 * The device's host-side report state, shared by every run on it; each run owns what it pressed, so a
 * run that ends releases its own keys and leaves another run's held.
 */
export class HostReports {
  private readonly owners = new Map<symbol, Pressed>();

  own(run: symbol): Pressed {
    let p = this.owners.get(run);
    if (!p) this.owners.set(run, (p = emptyPressed()));
    return p;
  }

  drop(run: symbol): void {
    this.owners.delete(run);
  }

  report(kind: InjectKind): Uint8Array {
    const out = new Uint8Array(REPORT_LENGTH[kind]);
    const set = (byte: number, bit: number) => (out[byte] = (out[byte] ?? 0) | (1 << bit));
    for (const p of this.owners.values()) {
      if (kind === 1) {
        for (const u of p.keyboard) {
          if (u >= 224) set(0, u - 224);
          else set(2 + (u >> 3), u & 7);
        }
      } else if (kind === 2) {
        for (const b of p.mouse) set(0, b - 1);
      } else if (kind === 4) {
        for (const b of p.gamepad) {
          set((b - 1) >> 3, (b - 1) & 7);
        }
      }
    }
    if (kind === 3) {
      let latest = 0;
      for (const p of this.owners.values()) latest = p.consumer.at(-1) ?? latest;
      out[0] = latest & 0xff;
      out[1] = latest >> 8;
    }
    return out;
  }
}

export type RunEnd = 'end' | 'finished' | 'limit' | 'aborted' | 'error';
export interface RunResult {
  end: RunEnd;
  executed: number;
  error?: string;
}

export const abortableSleep: Sleep = (ms, signal) =>
  new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const t = setTimeout(done, ms);
    function done() {
      clearTimeout(t);
      signal.removeEventListener('abort', done);
      resolve();
    }
    signal.addEventListener('abort', done, { once: true });
  });

class Unsendable extends Error {}

function change(p: Pressed, kind: number, code: number, down: boolean): InjectKind {
  const bad = () => new Unsendable(`unsendable code ${code} for kind ${kind}`);
  switch (kind) {
    case PC_KIND.keyboard:
      if (!((code >= 0 && code <= 167) || (code >= 224 && code <= 231))) throw bad();
      if (down) p.keyboard.add(code);
      else p.keyboard.delete(code);
      break;
    case PC_KIND.mouse:
      if (code < 1 || code > 3) throw bad();
      if (down) p.mouse.add(code);
      else p.mouse.delete(code);
      break;
    case PC_KIND.consumer: {
      if (code < 0 || code > 255) throw bad();
      const i = p.consumer.indexOf(code);
      if (i >= 0) p.consumer.splice(i, 1);
      if (down && code !== 0) p.consumer.push(code);
      break;
    }
    case PC_KIND.gamepad:
      if (code < 1 || code > 16) throw bad();
      if (down) p.gamepad.add(code);
      else p.gamepad.delete(code);
      break;
    default:
      throw new Unsendable(`unknown report kind ${kind}`);
  }
  return INJECT_KIND[kind] as InjectKind;
}

export interface RunOptions {
  inject: Inject;
  reports: HostReports;
  signal?: AbortSignal;
  sleep?: Sleep;
  maxExecuted?: number;
}

/**
 * Executes one macro to its END, the end of the list, the instruction limit, an abort or a failure.
 * Whatever it still holds at the end (and everything after an abort) is released.
 */
export async function runPcMacro(instructions: readonly MacroInstruction[], opts: RunOptions): Promise<RunResult> {
  const signal = opts.signal ?? new AbortController().signal;
  const sleep = opts.sleep ?? abortableSleep;
  const limit = opts.maxExecuted ?? MAX_EXECUTED;
  const run = Symbol('pc-macro-run');
  const mine = opts.reports.own(run);
  const send = (kind: InjectKind) => opts.inject(kind, opts.reports.report(kind));
  const loops: { body: number; left: number }[] = [];
  let skipped = 0;
  let executed = 0;
  let pc = 0;
  let result: RunResult | null = null;

  try {
    while (pc < instructions.length) {
      if (signal.aborted) {
        result = { end: 'aborted', executed };
        break;
      }
      if (executed >= limit) {
        result = { end: 'limit', executed };
        break;
      }
      executed++;
      const ins = instructions[pc++];
      if (!ins) break;
      switch (ins.op) {
        case OP.END:
          result = { end: 'end', executed };
          break;
        case OP.PRESS:
        case OP.RELEASE:
          await send(change(mine, ins.arg1, ins.arg2, ins.op === OP.PRESS));
          break;
        case OP.TAP: {
          const kind = change(mine, ins.arg1, ins.arg2, true);
          await send(kind);
          await sleep(TAP_GAP_MS, signal);
          change(mine, ins.arg1, ins.arg2, false);
          await send(kind);
          break;
        }
        case OP.RELEASE_ALL:
          Object.assign(mine, emptyPressed());
          for (const k of ALL_KINDS) await send(k);
          break;
        case OP.DELAY:
          await sleep(pcDelayMs(ins), signal);
          break;
        case OP.REPEAT_START:
          // Loops deeper than the limit run their body once: START and END are counted and ignored.
          if (loops.length >= MAX_REPEAT_DEPTH) skipped++;
          else loops.push({ body: pc, left: Math.max(1, ins.arg1) - 1 });
          break;
        case OP.REPEAT_END: {
          if (skipped > 0) {
            skipped--;
            break;
          }
          const top = loops[loops.length - 1];
          if (!top) break;
          if (top.left > 0) {
            top.left--;
            pc = top.body;
          } else loops.pop();
          break;
        }
        default:
          throw new Unsendable(`unknown operation ${ins.op}`);
      }
      if (result) break;
    }
    result ??= signal.aborted ? { end: 'aborted', executed } : { end: 'finished', executed };
  } catch (e) {
    result = { end: 'error', executed, error: e instanceof Error ? e.message : String(e) };
  }

  const release = result.end === 'aborted' || anyPressed(mine);
  opts.reports.drop(run);
  if (release) {
    for (const k of ALL_KINDS) {
      try {
        await send(k);
      } catch (e) {
        result.error ??= e instanceof Error ? e.message : String(e);
      }
    }
  }
  return result;
}

export interface PcMacroLike {
  eventId: number;
  instructions: readonly MacroInstruction[];
}

/**
 * Runs macros for one device: one run per event id at a time, every run abortable. Failures are
 * reported through `onEnd` and do not stop other runs.
 */
export class PcMacroRunner {
  private readonly running = new Map<number, AbortController>();
  private readonly reports = new HostReports();

  constructor(
    private readonly inject: Inject,
    private readonly onEnd: (eventId: number, r: RunResult) => void = () => {},
    private readonly sleep?: Sleep,
  ) {}

  isRunning(eventId: number): boolean {
    return this.running.has(eventId);
  }

  /** Starts the macro unless one with its event id runs; the promise settles when it has ended. */
  start(m: PcMacroLike): Promise<RunResult> | null {
    if (this.running.has(m.eventId)) return null;
    const ctl = new AbortController();
    this.running.set(m.eventId, ctl);
    return runPcMacro(m.instructions, {
      inject: this.inject,
      reports: this.reports,
      signal: ctl.signal,
      ...(this.sleep ? { sleep: this.sleep } : {}),
    }).then((r) => {
      if (this.running.get(m.eventId) === ctl) this.running.delete(m.eventId);
      this.onEnd(m.eventId, r);
      return r;
    });
  }

  abort(eventId: number): void {
    this.running.get(eventId)?.abort();
  }

  abortAll(): void {
    for (const c of this.running.values()) c.abort();
  }
}

/** The event id a host event names: byte 3 of a payload of at least 4 bytes. */
export function hostEventId(payload: Uint8Array): number | null {
  return payload[3] ?? null;
}

// Macro instructions as the editor, the on-board and PC-macro files and the executor share them.
// One normaliser for all of them, so that what the editor accepts is what a file may carry.

export interface MacroInstruction {
  op: number;
  arg1: number;
  arg2: number;
}

export const OP = {
  END: 0,
  PRESS: 1,
  RELEASE: 2,
  RELEASE_ALL: 3,
  TAP: 4,
  DELAY: 5,
  REPEAT_START: 6,
  REPEAT_END: 7,
} as const;

export const ONBOARD_SLOTS = 8;
export const ONBOARD_MAX_INSTRUCTIONS = 64;

/** PC-macro report kinds (arg1 of PRESS/RELEASE/TAP) and the inject kind each becomes. */
export const PC_KIND = { keyboard: 1, mouse: 2, consumer: 4, gamepad: 5 } as const;
export const INJECT_KIND: Readonly<Record<number, number>> = { 1: 1, 2: 2, 4: 3, 5: 4 };

export type InstructionError = 'unknown-op' | 'bad-kind' | 'unsendable-code' | 'bad-arg';
export type MacroTarget = 'onboard' | 'pc';

/** Keyboard usages the inject report can carry: the 0..167 bitmap and the eight modifiers. */
export function isSendableKeyboardUsage(u: number): boolean {
  return (u >= 0 && u <= 167) || (u >= 224 && u <= 231);
}

export function isSendableCode(kind: number, code: number): boolean {
  switch (kind) {
    case PC_KIND.keyboard:
      return isSendableKeyboardUsage(code);
    case PC_KIND.mouse:
      return code >= 1 && code <= 3;
    case PC_KIND.consumer:
      return code >= 0 && code <= 255;
    case PC_KIND.gamepad:
      return code >= 1 && code <= 16;
    default:
      return false;
  }
}

const toByte = (v: unknown): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isInteger(n) && n >= 0 && n <= 255 ? n : 0;
};

/**
 * One instruction from the editor or a file: arguments that are not whole numbers in 0..255 read as 0
 * (as the file formats define), then the instruction is checked against what its target can send.
 */
export function normaliseInstruction(
  raw: unknown,
  target: MacroTarget,
): { ok: true; instruction: MacroInstruction } | { ok: false; error: InstructionError } {
  if (typeof raw !== 'object' || raw === null) return { ok: false, error: 'bad-arg' };
  const r = raw as Record<string, unknown>;
  const opRaw = typeof r.op === 'number' ? r.op : Number(r.op);
  if (!Number.isInteger(opRaw) || opRaw < OP.END || opRaw > OP.REPEAT_END) return { ok: false, error: 'unknown-op' };
  const ins: MacroInstruction = { op: opRaw, arg1: toByte(r.arg1), arg2: toByte(r.arg2) };
  switch (ins.op) {
    case OP.PRESS:
    case OP.RELEASE:
    case OP.TAP:
      if (target === 'onboard') {
        if (ins.arg1 !== PC_KIND.keyboard) return { ok: false, error: 'bad-kind' };
      } else if (INJECT_KIND[ins.arg1] === undefined) return { ok: false, error: 'bad-kind' };
      if (!isSendableCode(ins.arg1, ins.arg2)) return { ok: false, error: 'unsendable-code' };
      return { ok: true, instruction: ins };
    case OP.DELAY:
      if (target === 'onboard') {
        if (ins.arg1 < 1) return { ok: false, error: 'bad-arg' };
        return { ok: true, instruction: { op: ins.op, arg1: ins.arg1, arg2: 0 } };
      }
      return { ok: true, instruction: ins };
    case OP.REPEAT_START:
      if (target === 'onboard' && ins.arg1 < 1) return { ok: false, error: 'bad-arg' };
      return { ok: true, instruction: { op: ins.op, arg1: ins.arg1, arg2: 0 } };
    default:
      return { ok: true, instruction: { op: ins.op, arg1: 0, arg2: 0 } };
  }
}

export type MacroListError = InstructionError | 'not-a-list' | 'full-without-end' | 'too-long';

/**
 * A whole list, refused at its first bad instruction (`at` is its index). On-board lists get END
 * appended unless empty, already ending in END or 64 long; a full list must end in END itself.
 */
export function normaliseInstructions(
  raw: unknown,
  target: MacroTarget,
): { ok: true; instructions: MacroInstruction[] } | { ok: false; error: MacroListError; at?: number } {
  if (!Array.isArray(raw)) return { ok: false, error: 'not-a-list' };
  const out: MacroInstruction[] = [];
  for (let i = 0; i < raw.length; i++) {
    const r = normaliseInstruction(raw[i], target);
    if (!r.ok) return { ok: false, error: r.error, at: i };
    out.push(r.instruction);
  }
  if (target === 'pc') return { ok: true, instructions: out };
  if (out.length > ONBOARD_MAX_INSTRUCTIONS) return { ok: false, error: 'too-long' };
  const endsInEnd = out.length > 0 && out[out.length - 1]?.op === OP.END;
  if (out.length === ONBOARD_MAX_INSTRUCTIONS && !endsInEnd) return { ok: false, error: 'full-without-end' };
  if (out.length > 0 && !endsInEnd) out.push({ op: OP.END, arg1: 0, arg2: 0 });
  return { ok: true, instructions: out };
}

/** A PC-macro DELAY's duration: 16 bits, low byte first, at least 1 ms. */
export function pcDelayMs(ins: MacroInstruction): number {
  return Math.max(1, ins.arg1 + 256 * ins.arg2);
}

export function pcDelayInstruction(ms: number): MacroInstruction {
  const v = Math.min(0xffff, Math.max(0, Math.round(ms)));
  return { op: OP.DELAY, arg1: v & 0xff, arg2: v >> 8 };
}

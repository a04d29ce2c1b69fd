// Records PRESS/RELEASE/DELAY instructions from key events of this computer's keyboard.
import { OP, pcDelayInstruction, type MacroInstruction, type MacroTarget } from './macro-instructions';
import { usageOfCode } from './key-codes';

/** An on-board DELAY holds at most 255 ms; one per gap, so a slow recording does not eat the slots. */
const ONBOARD_DELAY_MAX = 255;

export class MacroRecorder {
  readonly instructions: MacroInstruction[] = [];
  private readonly held = new Set<number>();
  private lastAt: number | null = null;
  private full = false;

  /** `room`: how many instructions may still be added (Infinity for PC macros). */
  constructor(
    private readonly target: MacroTarget,
    private readonly room: number,
  ) {}

  get isFull(): boolean {
    return this.full;
  }

  /**
   * One key event at time `at` (ms). Auto-repeats and keys without a usage are ignored, as is the
   * release of a key pressed before recording began. Returns false once there is no room left.
   */
  key(code: string, down: boolean, repeat: boolean, at: number): boolean {
    if (this.full) return false;
    const usage = usageOfCode(code);
    if (usage === null || repeat) return true;
    if (down === this.held.has(usage)) return true;
    const delay = this.delay(at);
    // A release must fit too, so that the recording never leaves a key held.
    const need = (delay ? 1 : 0) + 1 + (down ? this.held.size + 1 : this.held.size - 1);
    if (this.instructions.length + need > this.room) {
      this.full = true;
      return false;
    }
    if (delay) this.instructions.push(delay);
    this.instructions.push({ op: down ? OP.PRESS : OP.RELEASE, arg1: 1, arg2: usage });
    if (down) this.held.add(usage);
    else this.held.delete(usage);
    this.lastAt = at;
    return true;
  }

  /** Ends the recording: keys still held are released. */
  finish(): MacroInstruction[] {
    for (const usage of this.held) this.instructions.push({ op: OP.RELEASE, arg1: 1, arg2: usage });
    this.held.clear();
    return this.instructions;
  }

  private delay(at: number): MacroInstruction | null {
    if (this.lastAt === null) return null;
    const ms = Math.round(at - this.lastAt);
    if (ms < 1) return null;
    if (this.target === 'onboard') return { op: OP.DELAY, arg1: Math.min(ONBOARD_DELAY_MAX, ms), arg2: 0 };
    return pcDelayInstruction(ms);
  }
}

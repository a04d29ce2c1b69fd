// The on-board macro file: non-empty slots by index, each list through the shared normaliser.
import { ONBOARD_SLOTS, normaliseInstructions, type MacroInstruction, type MacroListError } from './macro-instructions';

export const DEVICE_MACRO_FILE_FORMAT = 'veltrix-device-macros';
export const DEVICE_MACRO_FILE_NAME = 'device-macros.json';

/** The file text, or null when every slot is empty. */
export function exportDeviceMacros(slots: Readonly<Record<number, readonly MacroInstruction[]>>, now: Date) {
  const macros = Object.entries(slots)
    .map(([i, instructions]) => ({ index: Number(i), instructions: instructions.map((x) => ({ ...x })) }))
    .filter((m) => m.index >= 0 && m.index < ONBOARD_SLOTS && m.instructions.length > 0)
    .sort((a, b) => a.index - b.index);
  if (macros.length === 0) return null;
  return JSON.stringify(
    {
      format: DEVICE_MACRO_FILE_FORMAT,
      version: 1,
      exportedAt: now.toISOString(),
      slotCount: ONBOARD_SLOTS,
      macros,
    },
    null,
    2,
  );
}

export type DeviceMacroImport =
  | { ok: true; slots: { index: number; instructions: MacroInstruction[] }[] }
  | { ok: false; error: 'not-a-file' | 'no-slots' }
  | { ok: false; error: 'bad-slot'; index: number; cause: MacroListError; at?: number };

/**
 * Entries with an index 0..7 are kept (the last one wins for a repeated index); a slot whose list the
 * normaliser refuses refuses the whole file, so that nothing is written from a file that is partly bad.
 */
export function parseDeviceMacros(text: string): DeviceMacroImport {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return { ok: false, error: 'not-a-file' };
  }
  const doc = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  if (doc.format !== DEVICE_MACRO_FILE_FORMAT || !Array.isArray(doc.macros)) return { ok: false, error: 'not-a-file' };
  const byIndex = new Map<number, MacroInstruction[]>();
  for (const entry of doc.macros as unknown[]) {
    const e = (typeof entry === 'object' && entry !== null ? entry : {}) as Record<string, unknown>;
    const index = e.index;
    if (typeof index !== 'number' || !Number.isInteger(index) || index < 0 || index >= ONBOARD_SLOTS) continue;
    const list = normaliseInstructions(e.instructions, 'onboard');
    if (!list.ok)
      return {
        ok: false,
        error: 'bad-slot',
        index,
        cause: list.error,
        ...(list.at !== undefined ? { at: list.at } : {}),
      };
    byIndex.set(index, list.instructions);
  }
  if (byIndex.size === 0) return { ok: false, error: 'no-slots' };
  return {
    ok: true,
    slots: [...byIndex].sort(([a], [b]) => a - b).map(([index, instructions]) => ({ index, instructions })),
  };
}

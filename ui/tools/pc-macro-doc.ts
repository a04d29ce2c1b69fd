// The PC-macro document the page keeps in local storage, and the PC-macro file.
import { OP, normaliseInstruction, type MacroInstruction } from './macro-instructions';

export const PC_MACROS_KEY = 'veltrix:pc-macros:v1';
export const PC_MACRO_FILE_FORMAT = 'veltrix-pc-macros';
export const EVENT_IDS = 256;

export interface PcMacro {
  id: string;
  name: string;
  eventId: number;
  instructions: MacroInstruction[];
}

export interface PcMacroBinding {
  productKey: string;
  keyIndex: number;
  pcMacroId: string;
}

export interface PcMacroDoc {
  version: 1;
  macros: PcMacro[];
  bindings: PcMacroBinding[];
}

export const emptyDoc = (): PcMacroDoc => ({ version: 1, macros: [], bindings: [] });

let idSeq = 0;
export function newMacroId(): string {
  idSeq = (idSeq + 1) % 1e6;
  return `pcm-${Date.now().toString(36)}-${idSeq.toString(36)}`;
}

/** The lowest event id not in `taken`, or null when all 256 are. */
export function lowestFreeEventId(taken: ReadonlySet<number>): number | null {
  for (let i = 0; i < EVENT_IDS; i++) if (!taken.has(i)) return i;
  return null;
}

/** Ids outside 0..255 or already taken go to the lowest free id (0 when none is free), in list order. */
export function uniqueEventIds(macros: PcMacro[]): PcMacro[] {
  const taken = new Set<number>();
  const valid = (v: number) => Number.isInteger(v) && v >= 0 && v < EVENT_IDS;
  return macros.map((m) => {
    let id = m.eventId;
    if (!valid(id) || taken.has(id)) id = lowestFreeEventId(taken) ?? 0;
    taken.add(id);
    return id === m.eventId ? m : { ...m, eventId: id };
  });
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * Instructions read from storage or a file: op and arguments as numbers (0 when invalid), then the
 * shared normaliser; an instruction it refuses is dropped with the count reported.
 */
function readInstructions(raw: unknown): { list: MacroInstruction[]; dropped: number } {
  const list: MacroInstruction[] = [];
  let dropped = 0;
  for (const r of Array.isArray(raw) ? raw : []) {
    const ins = isObj(r) ? { op: num(r.op), arg1: num(r.arg1), arg2: num(r.arg2) } : null;
    const n = ins ? normaliseInstruction(ins, 'pc') : null;
    if (n?.ok) list.push(n.instruction);
    else dropped++;
  }
  return { list, dropped };
}

export type StoredDoc = { doc: PcMacroDoc; corrupt: boolean };

/** The stored document; `corrupt` when text was there but not a document (the caller backs it up). */
export function parseStoredDoc(text: string | null): StoredDoc {
  if (text === null) return { doc: emptyDoc(), corrupt: false };
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return { doc: emptyDoc(), corrupt: true };
  }
  if (!isObj(raw) || raw.version !== 1 || !Array.isArray(raw.macros)) return { doc: emptyDoc(), corrupt: true };
  const macros: PcMacro[] = raw.macros.filter(isObj).map((m) => ({
    id: typeof m.id === 'string' && m.id ? m.id : newMacroId(),
    name: typeof m.name === 'string' ? m.name : 'Macro',
    eventId: typeof m.eventId === 'number' ? m.eventId : -1,
    instructions: readInstructions(m.instructions).list,
  }));
  const ids = new Set(macros.map((m) => m.id));
  const bindings = (Array.isArray(raw.bindings) ? raw.bindings : [])
    .filter(isObj)
    .filter(
      (b) =>
        typeof b.productKey === 'string' &&
        typeof b.keyIndex === 'number' &&
        typeof b.pcMacroId === 'string' &&
        ids.has(b.pcMacroId),
    )
    .map((b) => ({
      productKey: b.productKey as string,
      keyIndex: b.keyIndex as number,
      pcMacroId: b.pcMacroId as string,
    }));
  return { doc: { version: 1, macros: uniqueEventIds(macros), bindings }, corrupt: false };
}

export function newMacro(doc: PcMacroDoc): PcMacro | null {
  const eventId = lowestFreeEventId(new Set(doc.macros.map((m) => m.eventId)));
  if (eventId === null) return null;
  return {
    id: newMacroId(),
    name: `Macro ${doc.macros.length + 1}`,
    eventId,
    instructions: [
      { op: OP.TAP, arg1: 1, arg2: 4 },
      { op: OP.END, arg1: 0, arg2: 0 },
    ],
  };
}

export function exportPcMacros(doc: PcMacroDoc, now: Date): string | null {
  if (doc.macros.length === 0) return null;
  const macros = doc.macros.map(({ name, eventId, instructions }) => ({ name, eventId, instructions }));
  return JSON.stringify({ format: PC_MACRO_FILE_FORMAT, version: 1, exportedAt: now.toISOString(), macros }, null, 2);
}

/** Macros of a PC-macro file with new ids, added after `existing` with event ids made unique. */
export function importPcMacros(text: string, existing: readonly PcMacro[]): PcMacro[] | null {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObj(raw) || raw.format !== PC_MACRO_FILE_FORMAT || !Array.isArray(raw.macros)) return null;
  const added: PcMacro[] = raw.macros.filter(isObj).map((m) => ({
    id: newMacroId(),
    name: typeof m.name === 'string' && m.name ? m.name : 'Imported',
    eventId: typeof m.eventId === 'number' ? m.eventId : -1,
    instructions: readInstructions(m.instructions).list,
  }));
  if (added.length === 0) return null;
  return uniqueEventIds([...existing, ...added]).slice(existing.length);
}

// PC macros live on this computer, not on the device: the document is kept in local storage.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import type { MacroInstruction } from '../tools/macro-instructions';
import {
  PC_MACROS_KEY,
  exportPcMacros,
  importPcMacros,
  newMacro,
  parseStoredDoc,
  type PcMacro,
  type PcMacroBinding,
  type PcMacroDoc,
} from '../tools/pc-macro-doc';

export const PC_MACROS_BACKUP_KEY = `${PC_MACROS_KEY}:corrupt-backup`;

function load(): PcMacroDoc {
  let text: string | null = null;
  try {
    text = localStorage.getItem(PC_MACROS_KEY);
  } catch {
    return parseStoredDoc(null).doc;
  }
  const { doc, corrupt } = parseStoredDoc(text);
  if (corrupt && text !== null) {
    // Kept so that a user's macros are not lost to a bad write; the defaults replace it below.
    try {
      localStorage.setItem(PC_MACROS_BACKUP_KEY, text);
      localStorage.setItem(PC_MACROS_KEY, JSON.stringify(doc));
    } catch {
      // Storage unavailable: work in memory.
    }
  }
  return doc;
}

export const usePcMacrosStore = defineStore('pc-macros', () => {
  const doc = ref<PcMacroDoc>(load());

  function persist(): void {
    try {
      localStorage.setItem(PC_MACROS_KEY, JSON.stringify(doc.value));
    } catch {
      // Private mode or a full quota: the macros live in memory for this session.
    }
  }

  const macros = computed(() => doc.value.macros);
  const bindings = computed(() => doc.value.bindings);
  const names = computed(() => new Map(doc.value.macros.map((m) => [m.eventId, m.name])));
  const byEventId = (eventId: number) => doc.value.macros.find((m) => m.eventId === eventId);

  /** A new macro with the lowest free event id, or null when all 256 are taken. */
  function addMacro(): PcMacro | null {
    const m = newMacro(doc.value);
    if (!m) return null;
    doc.value.macros.push(m);
    persist();
    return m;
  }

  function removeMacro(id: string): void {
    doc.value.macros = doc.value.macros.filter((m) => m.id !== id);
    doc.value.bindings = doc.value.bindings.filter((b) => b.pcMacroId !== id);
    persist();
  }

  function updateMacro(id: string, patch: { name?: string; instructions?: MacroInstruction[] }): void {
    const m = doc.value.macros.find((x) => x.id === id);
    if (!m) return;
    if (patch.name !== undefined) m.name = patch.name;
    if (patch.instructions) m.instructions = patch.instructions.map((i) => ({ ...i }));
    persist();
  }

  function setBinding(b: PcMacroBinding): void {
    doc.value.bindings = doc.value.bindings.filter(
      (x) => !(x.productKey === b.productKey && x.keyIndex === b.keyIndex),
    );
    doc.value.bindings.push({ ...b });
    persist();
  }

  function exportText(now = new Date()): string | null {
    return exportPcMacros(doc.value, now);
  }

  /** The number of macros imported, or null when the text is not a PC-macro file. */
  function importText(text: string): number | null {
    const added = importPcMacros(text, doc.value.macros);
    if (!added) return null;
    doc.value.macros.push(...added);
    persist();
    return added.length;
  }

  return {
    doc,
    macros,
    bindings,
    names,
    byEventId,
    addMacro,
    removeMacro,
    updateMacro,
    setBinding,
    exportText,
    importText,
  };
});

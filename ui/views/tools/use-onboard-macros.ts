// The on-board macro editor's state: the slots as the device holds them, a local copy of the selected
// slot, and what the chip says about the two.
import { computed, ref, watch, type ComputedRef } from 'vue';
import type { MacroInstruction } from '../../tools/macro-instructions';
import type { ModelStore } from '../../stores/model-store';

export type MacroChip = 'loading' | 'saving' | 'unsaved' | 'synced';

const same = (a: readonly MacroInstruction[], b: readonly MacroInstruction[]) =>
  a.length === b.length && a.every((x, i) => x.op === b[i]?.op && x.arg1 === b[i]?.arg1 && x.arg2 === b[i]?.arg2);
const copy = (list: readonly MacroInstruction[]) => list.map((x) => ({ op: x.op, arg1: x.arg1, arg2: x.arg2 }));

export function useOnboardMacros(store: ComputedRef<ModelStore>) {
  const slot = ref(0);
  const local = ref<MacroInstruction[]>([]);
  /** The device list the local copy started from; a re-read replaces only an untouched copy. */
  let base: MacroInstruction[] = [];
  const loading = ref(false);
  const saving = ref(false);

  const deviceSlots = computed(
    () => (store.value.activeSession?.macros ?? {}) as Readonly<Record<number, MacroInstruction[] | undefined>>,
  );
  const onDevice = computed(() => deviceSlots.value[slot.value]);
  const dirty = computed(() => !same(local.value, onDevice.value ?? []));
  const chip = computed<MacroChip>(() =>
    loading.value ? 'loading' : saving.value ? 'saving' : dirty.value ? 'unsaved' : 'synced',
  );

  function take(list: readonly MacroInstruction[] | undefined): void {
    base = copy(list ?? []);
    local.value = copy(base);
  }

  async function readAll(): Promise<number[]> {
    loading.value = true;
    try {
      const untouched = same(local.value, base);
      const { failed } = await store.value.loadAllMacros();
      if (untouched) take(onDevice.value);
      return failed;
    } finally {
      loading.value = false;
    }
  }

  // Every (re)connection reads all slots again: another program may have changed them meanwhile.
  watch(
    () => (store.value.isConnected ? store.value.activeSession?.sessionHandle : 0),
    (handle) => {
      if (handle) void readAll();
    },
    { immediate: true },
  );

  function select(index: number): void {
    slot.value = index;
    take(onDevice.value);
  }

  async function save(list: MacroInstruction[]): Promise<boolean> {
    saving.value = true;
    try {
      const ok = await store.value.saveMacro(slot.value, list);
      if (ok) take(list);
      return ok;
    } finally {
      saving.value = false;
    }
  }

  async function remove(): Promise<boolean> {
    saving.value = true;
    try {
      const ok = await store.value.deleteMacro(slot.value);
      if (ok) take([]);
      return ok;
    } finally {
      saving.value = false;
    }
  }

  /** Writes imported slots one by one; the selected slot's copy follows when it was untouched. */
  async function writeSlots(slots: { index: number; instructions: MacroInstruction[] }[]): Promise<number> {
    saving.value = true;
    const untouched = same(local.value, base);
    let written = 0;
    try {
      for (const s of slots) if (await store.value.saveMacro(s.index, s.instructions)) written++;
    } finally {
      saving.value = false;
    }
    if (untouched) take(onDevice.value);
    return written;
  }

  return { slot, local, deviceSlots, onDevice, dirty, chip, readAll, select, save, remove, writeSlots };
}

// Configuration editing shared by the model stores: whole-configuration writes, save with the
// firmware's explanation, the V2 family's local copy, key selection, batch edits and undo.
import { computed, ref, watch } from 'vue';
import type { HidExportsApi } from '../bridge/device-runtime';
import { applyCurve, applyGamma } from '../config/curve-pool';
import type { Anchor } from '../config/curves';
import { applyRtFields, type RtFields } from '../config/dead-zone';
import { explainSaveFailure } from '../config/save-errors';
import {
  cloneConfig,
  editLayerIndex,
  layersOf,
  touchesReenumeratingField,
  type EditableConfig,
  type LayerConfig,
} from '../config/types';
import { capabilitiesOf, type ProductCapabilities } from '../services/products';
import { useDeviceRuntimeStore } from './device-runtime';
import { useDevicesStore } from './devices';
import { droppedOffBus, type SessionCore } from './session-core';
import type { DeviceConfig } from './session-types';

/** The device-API functions configuration editing uses. */
export interface EditingOps {
  saveConfig(hid: HidExportsApi, h: number): Promise<void>;
  setConfig(hid: HidExportsApi, h: number, json: string): Promise<void>;
  clearConfig(hid: HidExportsApi, h: number): Promise<void>;
  isConfigSaved?(hid: HidExportsApi, h: number): Promise<boolean>;
  restoreConfig?(hid: HidExportsApi, h: number): Promise<void>;
  getMacro?(hid: HidExportsApi, h: number, index: number): Promise<string>;
  getDebug(hid: HidExportsApi, h: number, timeoutMs: number): Promise<string>;
  setMacro?(hid: HidExportsApi, h: number, index: number, json: string): Promise<void>;
}

/** How one model family edits; each store states its own. */
export interface EditingOptions {
  /** Edits go to a local copy sent this long after the last change; null: every edit is sent at once. */
  localCopyDelayMs: number | null;
  /** After each read the device is asked whether its working configuration is the stored one. */
  readsSavedState: boolean;
}

export const UNDO_DEPTH = 50;

export interface MacroInstruction {
  op: number;
  arg1: number;
  arg2: number;
}

export function createConfigEditing(core: SessionCore, ops: EditingOps, options: EditingOptions) {
  const devices = useDevicesStore();
  const runtime = useDeviceRuntimeStore();
  const runtimeHid = () => runtime.hid;
  const drafts = ref<Record<string, DeviceConfig | null>>({});
  // Bumped by every write; a save clears dirty only if no write came after it was queued.
  const writeSeq = new Map<string, number>();
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  const sending = new Map<string, Promise<boolean>>();
  const undoStacks = ref<Record<string, { undo: DeviceConfig[]; redo: DeviceConfig[] }>>({});
  // What the device stored at the last save of this session, for models without a restore command.
  const savedCopies = ref<Record<string, DeviceConfig>>({});

  const bump = (id: string) => writeSeq.set(id, (writeSeq.get(id) ?? 0) + 1);

  function capsOf(id: string): ProductCapabilities | null {
    const target = devices.findByStableId(id)?.target;
    return target?.kind === 'product' ? capabilitiesOf(target.productKey) : null;
  }

  /** What the views show and edit: the local copy when one is held, else the last configuration read. */
  function working(id: string): DeviceConfig | null {
    return drafts.value[id] ?? core.get(id)?.lastConfig ?? null;
  }

  function setDraft(id: string, cfg: DeviceConfig | null): void {
    drafts.value = { ...drafts.value, [id]: cfg };
  }

  async function send(id: string, cfg: DeviceConfig): Promise<{ ok: boolean; error?: string }> {
    const out = await core.runCommand(id, 'SetConfig', 'session.notConnectedSave', (hid, h) =>
      ops.setConfig(hid, h, JSON.stringify(cfg)),
    );
    return out.ok ? { ok: true } : { ok: false, error: out.error };
  }

  // Sessions that re-enumerated with unsaved edits: the device keeps them in its working copy, so the
  // dirty flag the disconnect cleared is set again once the session is back.
  const carriedDirty = ref<string[]>([]);
  watch(
    () => carriedDirty.value.map((id) => core.get(id)?.state),
    (states) => {
      const back = carriedDirty.value.filter((_, i) => states[i] === 'connected');
      if (back.length === 0) return;
      for (const id of back) core.patch(id, { isDirty: true });
      carriedDirty.value = carriedDirty.value.filter((id) => !back.includes(id));
    },
  );

  async function followReenumeration(id: string): Promise<void> {
    if (core.get(id)?.isDirty && !carriedDirty.value.includes(id)) carriedDirty.value = [...carriedDirty.value, id];
    await core.disconnect(id);
    void devices.reconnectAfterReenumeration(id);
  }

  // V3 family: one whole-configuration write on its way per device. Edits made meanwhile wait as the newest
  // configuration only: on a slow link (the Orlo's takes seconds) a run of slider steps ends in one more
  // write instead of one queued write per step.
  interface NextWrite {
    cfg: DeviceConfig;
    reenumerates: boolean;
    settle: ((ok: boolean) => void)[];
  }
  const nextWrite = new Map<string, NextWrite>();
  const writing = new Set<string>();

  async function writeLoop(id: string): Promise<void> {
    let current: NextWrite | undefined;
    try {
      await writeEach(id, (job) => (current = job));
    } catch {
      // Not expected from the steps below; the edits must not wait for ever, nor the next edit's write.
      current?.settle.forEach((settle) => settle(false));
      nextWrite.get(id)?.settle.forEach((settle) => settle(false));
      nextWrite.delete(id);
    } finally {
      writing.delete(id);
    }
  }

  async function writeEach(id: string, taking: (job: NextWrite) => void): Promise<void> {
    let reread = false;
    for (let job = nextWrite.get(id); job; job = nextWrite.get(id)) {
      nextWrite.delete(id);
      taking(job);
      const out = await send(id, job.cfg);
      // The device drops off the bus after a mode change whether or not the answer made it back; with
      // the answer lost, the retry fails on the session it left behind.
      if (job.reenumerates && out.ok) await followReenumeration(id);
      else if (job.reenumerates && droppedOffBus(out.error ?? '')) {
        core.clearCommandError(id);
        await followReenumeration(id);
      } else if (!out.ok) reread = true;
      // The device's own copy, once no newer write is waiting: that one may still land.
      if (reread && !nextWrite.has(id)) {
        reread = false;
        await core.refreshConfig(id);
      }
      for (const settle of job.settle) settle(out.ok);
    }
  }

  /** Resolves once no V3-family write waits unsent; false when the last one waited for failed. */
  async function writesSent(id: string): Promise<boolean> {
    let ok = true;
    for (let job = nextWrite.get(id); job; job = nextWrite.get(id)) {
      const waited = job;
      ok = await new Promise<boolean>((r) => waited.settle.push(r));
    }
    return ok;
  }

  /** Writes a whole configuration: shown at once, marked dirty, sent (V3 family: after the write on its way). */
  async function setConfig(cfg: DeviceConfig, id: string | null = core.activeStableId.value): Promise<boolean> {
    if (!id || !core.get(id)) return false;
    if (options.localCopyDelayMs !== null) {
      setDraft(id, cfg);
      return flush(id);
    }
    const before = core.get(id)?.lastConfig ?? null;
    const reenumerates = touchesReenumeratingField(before as EditableConfig | null, cfg as EditableConfig);
    bump(id);
    core.patch(id, { lastConfig: cfg, isDirty: true });
    return new Promise<boolean>((resolve) => {
      const waiting = nextWrite.get(id);
      nextWrite.set(id, {
        cfg,
        reenumerates: reenumerates || (waiting?.reenumerates ?? false),
        settle: [...(waiting?.settle ?? []), resolve],
      });
      if (!writing.has(id)) {
        writing.add(id);
        void writeLoop(id);
      }
    });
  }

  async function sendDraft(id: string): Promise<boolean> {
    timers.delete(id);
    const cfg = drafts.value[id];
    if (!cfg) return true;
    bump(id);
    const attempt = send(id, cfg).then((out) => {
      if (out.ok) core.patch(id, { lastConfig: cfg, isDirty: true });
      return out.ok;
    });
    sending.set(id, attempt);
    try {
      return await attempt;
    } finally {
      if (sending.get(id) === attempt) sending.delete(id);
    }
  }

  /** Sends a pending local change now; resolves false when that write failed. */
  async function flush(id: string | null = core.activeStableId.value): Promise<boolean> {
    if (!id) return true;
    if (options.localCopyDelayMs === null) return !nextWrite.has(id) || writesSent(id);
    const timer = timers.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      return sendDraft(id);
    }
    const inFlight = sending.get(id);
    if (inFlight) return inFlight;
    if (drafts.value[id] && options.localCopyDelayMs !== null && drafts.value[id] !== core.get(id)?.lastConfig) {
      // A draft whose last send failed goes again.
      return sendDraft(id);
    }
    return true;
  }

  function pushUndo(id: string, before: DeviceConfig): void {
    const s = undoStacks.value[id] ?? { undo: [], redo: [] };
    undoStacks.value = { ...undoStacks.value, [id]: { undo: [...s.undo, before].slice(-UNDO_DEPTH), redo: [] } };
  }

  function commit(id: string, next: DeviceConfig): Promise<boolean> {
    if (options.localCopyDelayMs === null) return setConfig(next, id);
    setDraft(id, next);
    const old = timers.get(id);
    if (old !== undefined) clearTimeout(old);
    timers.set(
      id,
      setTimeout(() => void sendDraft(id), options.localCopyDelayMs),
    );
    return Promise.resolve(true);
  }

  /** Edits a deep copy of the working configuration and writes it; returns what `change` returned. */
  function edit<T>(change: (cfg: EditableConfig) => T, id: string | null = core.activeStableId.value): T | undefined {
    const base = id ? working(id) : null;
    if (!id || !base) return undefined;
    const copy = cloneConfig(base) as EditableConfig;
    const result = change(copy);
    pushUndo(id, base);
    void commit(id, copy as DeviceConfig);
    return result;
  }

  function undo(id: string | null = core.activeStableId.value): boolean {
    const s = id ? undoStacks.value[id] : undefined;
    const cur = id ? working(id) : null;
    const prev = s?.undo.at(-1);
    if (!id || !s || !prev || !cur) return false;
    undoStacks.value = { ...undoStacks.value, [id]: { undo: s.undo.slice(0, -1), redo: [...s.redo, cur] } };
    void commit(id, prev);
    return true;
  }

  function redo(id: string | null = core.activeStableId.value): boolean {
    const s = id ? undoStacks.value[id] : undefined;
    const cur = id ? working(id) : null;
    const next = s?.redo.at(-1);
    if (!id || !s || !next || !cur) return false;
    undoStacks.value = { ...undoStacks.value, [id]: { undo: [...s.undo, cur], redo: s.redo.slice(0, -1) } };
    void commit(id, next);
    return true;
  }

  async function askSaved(id: string): Promise<void> {
    const probe = ops.isConfigSaved;
    if (!options.readsSavedState || !probe) return;
    const out = await core.runCommand(id, 'IsConfigSaved', 'session.notConnected', (hid, h) => probe(hid, h));
    if (out.ok && core.get(id)) core.patch(id, { isDirty: !out.value });
  }

  /** Re-reads the configuration; a pending local change is sent first so that it is not lost. */
  async function refreshConfig(id: string | null = core.activeStableId.value): Promise<DeviceConfig | null> {
    if (!id) return null;
    await flush(id);
    const cfg = await core.refreshConfig(id);
    if (cfg) {
      setDraft(id, null);
      await askSaved(id);
    }
    return cfg;
  }

  async function saveConfig(id: string | null = core.activeStableId.value): Promise<boolean> {
    if (!id || !core.get(id) || core.get(id)?.isSaving) return false;
    core.patch(id, { isSaving: true });
    try {
      // Queued behind every write of an edit made before it (the V3 family's waiting one included).
      if (options.localCopyDelayMs !== null && !(await flush(id))) return false;
      if (options.localCopyDelayMs === null) while (nextWrite.has(id)) await writesSent(id);
      const queuedAt = writeSeq.get(id) ?? 0;
      const out = await core.runCommand(id, 'SaveConfig', 'session.notConnectedSave', (hid, h) =>
        ops.saveConfig(hid, h),
      );
      if (!out.ok) {
        // runCommand recorded the generic text; the firmware's cause replaces it.
        if (core.get(id)?.sessionHandle) core.patch(id, { commandError: explainSaveFailure(out.error) });
        return false;
      }
      const clean = (writeSeq.get(id) ?? 0) === queuedAt && !timers.has(id);
      if (clean && core.get(id)) {
        core.patch(id, { isDirty: false });
        const saved = working(id);
        if (saved) savedCopies.value = { ...savedCopies.value, [id]: saved };
      }
      return true;
    } finally {
      if (core.get(id)) core.patch(id, { isSaving: false });
    }
  }

  /** V2 family: the device reloads its stored configuration; local changes are dropped. */
  async function restoreConfig(id: string | null = core.activeStableId.value): Promise<boolean> {
    const restore = ops.restoreConfig;
    if (!id || !restore) return false;
    const timer = timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(id);
    const out = await core.runCommand(id, 'RestoreConfig', 'session.notConnected', (hid, h) => restore(hid, h));
    if (!out.ok && !droppedOffBus(out.error)) return false;
    if (!out.ok) core.clearCommandError(id);
    setDraft(id, null);
    await refreshConfig(id);
    return true;
  }

  /**
   * Back to what the device has stored: its restore command where it has one, else the configuration of
   * the last save made in this session.
   */
  async function revertToSaved(id: string | null = core.activeStableId.value): Promise<boolean> {
    if (!id) return false;
    if (ops.restoreConfig) return restoreConfig(id);
    const saved = savedCopies.value[id];
    if (!saved) return false;
    const cur = working(id);
    if (cur) pushUndo(id, cur);
    const ok = await setConfig(saved, id);
    if (ok && core.get(id)?.lastConfig === saved) core.patch(id, { isDirty: false });
    return ok;
  }

  /** A pending local change belongs to the profile it was made on: it is sent before the switch. */
  async function setActiveProfile(index: number, id: string | null = core.activeStableId.value): Promise<boolean> {
    if (!id) return false;
    if (options.localCopyDelayMs === null) return core.setActiveProfile(index, id);
    if (!(await flush(id))) return false;
    setDraft(id, null);
    return core.setActiveProfile(index, id);
  }

  async function clearConfig(id: string | null = core.activeStableId.value): Promise<boolean> {
    if (!id) return false;
    const timer = timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(id);
    setDraft(id, null);
    return core.clearConfig(id);
  }

  // Key selection.
  function setSelection(id: string | null, keys: Set<number>): void {
    if (id && core.get(id)) core.patch(id, { selectedKeys: keys });
  }
  function toggleKeySelected(i: number, id: string | null = core.activeStableId.value): void {
    const now = new Set(id ? (core.get(id)?.selectedKeys ?? []) : []);
    if (now.has(i)) now.delete(i);
    else now.add(i);
    setSelection(id, now);
  }
  function selectAllKeys(n: number, id: string | null = core.activeStableId.value): void {
    setSelection(id, new Set(Array.from({ length: n }, (_, i) => i)));
  }
  function clearKeySelection(id: string | null = core.activeStableId.value): void {
    setSelection(id, new Set());
  }
  function selected(id: string): number[] {
    return [...(core.get(id)?.selectedKeys ?? [])].sort((a, b) => a - b);
  }

  /** The layer index edits go to: the one shown (V3 family) or the current profile. */
  function layerIndex(id: string, cfg: EditableConfig): number {
    return editLayerIndex(cfg, core.get(id)?.currentLayerIndex);
  }

  function onLayer<T>(
    id: string | null,
    layer: number | undefined,
    change: (l: LayerConfig, keys: number[], caps: ProductCapabilities | null) => T,
  ): T | undefined {
    if (!id) return undefined;
    const keys = selected(id);
    if (keys.length === 0) return undefined;
    return edit((cfg) => {
      const l = layersOf(cfg)[layer ?? layerIndex(id, cfg)];
      return l ? change(l, keys, capsOf(id)) : undefined;
    }, id);
  }

  /** Travel settings on every selected key; returns the dead-zone value a clamp produced, if any. */
  function batchUpdateRt(fields: RtFields, layer?: number, id: string | null = core.activeStableId.value) {
    return (
      onLayer(id, layer, (l, keys) => {
        let clampedTo: number | null = null;
        for (const k of keys) {
          const key = l.keyRtConfigs[k];
          if (!key) continue;
          const out = applyRtFields(key, fields);
          l.keyRtConfigs[k] = out.key;
          clampedTo ??= out.clampedTo;
        }
        return clampedTo;
      }) ?? null
    );
  }

  function batchUpdateCurveAnchors(
    kind: 'rt' | 'axis',
    anchors: readonly Anchor[],
    layer?: number,
    id: string | null = core.activeStableId.value,
  ): boolean {
    return (
      onLayer(id, layer, (l, keys, caps) => applyCurve(l, keys, kind, anchors, caps?.curvePoolSize ?? 12).stored) ??
      false
    );
  }

  function batchUpdateCurveGamma(
    kind: 'rt' | 'axis',
    gamma: number,
    layer?: number,
    id: string | null = core.activeStableId.value,
  ): void {
    onLayer(id, layer, (l, keys) => applyGamma(l, keys, kind, gamma));
  }

  /** Base curves are set for chosen keys in every layer. */
  function batchUpdateBaseCurve(keys: number[], gamma: number, id: string | null = core.activeStableId.value): void {
    edit((cfg) => {
      for (const l of layersOf(cfg)) applyGamma(l, keys, 'base', gamma);
    }, id);
  }

  function batchUpdateBaseCurveAnchors(
    keys: number[],
    anchors: readonly Anchor[],
    id: string | null = core.activeStableId.value,
  ): boolean {
    const cap = id ? (capsOf(id)?.curvePoolSize ?? 12) : 12;
    return edit((cfg) => layersOf(cfg).every((l) => applyCurve(l, keys, 'base', anchors, cap).stored), id) ?? false;
  }

  /** Reads every on-board macro; returns the slots that could not be read. */
  async function loadAllMacros(id: string | null = core.activeStableId.value): Promise<{ failed: number[] }> {
    const get = ops.getMacro;
    const slots = id ? (capsOf(id)?.macroSlots ?? 0) : 0;
    if (!id || !get) return { failed: [] };
    const failed: number[] = [];
    const macros: Record<number, MacroInstruction[]> = {};
    for (let i = 0; i < slots; i++) {
      const out = await core.runCommand(id, 'GetMacro', 'session.notConnected', (hid, h) => get(hid, h, i));
      if (!out.ok) {
        failed.push(i);
        continue;
      }
      const parsed = JSON.parse(out.value) as { instructions?: MacroInstruction[] };
      macros[i] = parsed.instructions ?? [];
    }
    if (core.get(id)) core.patch(id, { macros: { ...(core.get(id)?.macros ?? {}), ...macros } });
    return { failed };
  }

  async function saveMacro(
    index: number,
    instructions: MacroInstruction[],
    id: string | null = core.activeStableId.value,
  ): Promise<boolean> {
    const set = ops.setMacro;
    if (!id || !set) return false;
    const out = await core.runCommand(id, 'SetMacro', 'session.notConnected', (hid, h) =>
      set(hid, h, index, JSON.stringify(instructions)),
    );
    if (out.ok && core.get(id)) core.patch(id, { macros: { ...(core.get(id)?.macros ?? {}), [index]: instructions } });
    return out.ok;
  }

  /**
   * Key travel in percent (0..100) from one debug snapshot, side buttons as 0 or 100; null when it
   * could not be read. Failures are not recorded as command errors: the reading is only decoration.
   */
  async function readTravel(
    timeoutMs: number,
    id: string | null = core.activeStableId.value,
  ): Promise<number[] | null> {
    const rec = id ? core.get(id) : undefined;
    const hid = runtimeHid();
    if (!id || !rec || !core.isConnectedRec(rec) || !hid) return null;
    try {
      const snap = JSON.parse(await ops.getDebug(hid, rec.sessionHandle, timeoutMs)) as {
        hallKeys?: { pressPercentage?: number }[];
        sideButtons?: boolean[];
      };
      const keys = (snap.hallKeys ?? []).map((k) =>
        Math.min(100, Math.max(0, Math.floor((k.pressPercentage ?? 0) / 2))),
      );
      return [...keys, ...(snap.sideButtons ?? []).map((b) => (b ? 100 : 0))];
    } catch {
      return null;
    }
  }

  const activeId = () => core.activeStableId.value;
  const workingConfig = computed(() => {
    const id = activeId();
    return id ? (working(id) as EditableConfig | null) : null;
  });
  const canUndo = computed(() => (undoStacks.value[activeId() ?? '']?.undo.length ?? 0) > 0);
  const canRedo = computed(() => (undoStacks.value[activeId() ?? '']?.redo.length ?? 0) > 0);
  const canRevert = computed(() => {
    const id = activeId();
    if (!id || !core.get(id)?.isDirty) return false;
    return ops.restoreConfig !== undefined || savedCopies.value[id] !== undefined;
  });

  core.disconnectHooks.push((id) => {
    const unsent = nextWrite.get(id);
    nextWrite.delete(id);
    for (const settle of unsent?.settle ?? []) settle(false);
    const timer = timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(id);
    setDraft(id, null);
    undoStacks.value = { ...undoStacks.value, [id]: { undo: [], redo: [] } };
    savedCopies.value = Object.fromEntries(Object.entries(savedCopies.value).filter(([k]) => k !== id));
  });

  return {
    workingConfig,
    canUndo,
    canRedo,
    canRevert,
    revertToSaved,
    working,
    setConfig,
    edit,
    flush,
    undo,
    redo,
    refreshConfig,
    saveConfig,
    restoreConfig,
    setActiveProfile,
    clearConfig,
    toggleKeySelected,
    selectAllKeys,
    clearKeySelection,
    batchUpdateRt,
    batchUpdateCurveAnchors,
    batchUpdateCurveGamma,
    batchUpdateBaseCurve,
    batchUpdateBaseCurveAnchors,
    loadAllMacros,
    saveMacro,
    readTravel,
  };
}

export type ConfigEditing = ReturnType<typeof createConfigEditing>;

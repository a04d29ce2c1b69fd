// Calibration, middle points, hall status, debug snapshots and on-board macro deletion for the model
// stores. One debug poller per store feeds the monitor, the performance view and the scripts' key state.
import { ref, shallowRef } from 'vue';
import type { HidExportsApi } from '../bridge/device-runtime';
import { bridgeChoice } from '../bridge/select';
import { bridgeSessions } from '../tools/bridge-sessions';
import { parseMiddlePointFile, type MiddleImportError } from '../tools/middle-points';
import { DEBUG_TIMEOUT_MS, PacedPoller, type PollerStats } from '../tools/paced-poller';
import { PcMacroRunner, hostEventId, type PcMacroLike, type RunResult } from '../tools/pc-macro-executor';
import { useDeviceRuntimeStore } from './device-runtime';
import { usePcMacrosStore } from './pc-macros';
import type { SessionCore } from './session-core';

/** The device API's tool operations, as the loaded module exports them. */
export interface ToolsHid {
  [name: string]: unknown;
}

export interface ToolsOps {
  getHallStatus(hid: HidExportsApi, h: number): Promise<string>;
  getDebug(hid: HidExportsApi, h: number, timeoutMs: number): Promise<string>;
  calibrate(hid: HidExportsApi, h: number, keysJson: string): Promise<void>;
  setMiddlePoint(hid: HidExportsApi, h: number, keysJson: string): Promise<void>;
  resetMiddlePoint(hid: HidExportsApi, h: number, value: number, keysJson: string): Promise<void>;
  flushAutoCalibration(hid: HidExportsApi, h: number): Promise<void>;
  deleteMacro?(hid: HidExportsApi, h: number, index: number): Promise<void>;
  inject?(hid: HidExportsApi, h: number, kind: number, base64: string): Promise<void>;
  /** How the device API spells "all keys": "" for the V3 family, "[]" for the V2 models. */
  allKeys: '' | '[]';
}

/** Calls an operation the page's typed device API does not list yet by its exported name. */
export function callHid<T>(hid: HidExportsApi, name: string, ...args: unknown[]): Promise<T> {
  const fn = (hid as unknown as ToolsHid)[name];
  if (typeof fn !== 'function') return Promise.reject(new Error(`${name} is not available`));
  return (fn as (...a: unknown[]) => Promise<T>)(...args);
}

export interface HallKeyStatus {
  isCalibrated?: boolean;
  isCalibrating?: boolean;
  adcMin?: number;
  adcMax?: number;
  hallMiddle?: number;
}
export interface HallStatus {
  configVersion?: number;
  midpointCalibrated?: boolean;
  keys?: HallKeyStatus[];
}
export interface DebugSnapshot {
  hallKeys?: {
    rawAdc?: number;
    pressPercentage?: number;
    isPressed?: boolean;
    extreme?: number;
    rtInternal?: boolean;
    rtPeak?: number;
  }[];
  hasEncoder?: boolean;
  encoderButtonPressed?: boolean;
  encoderCwPressed?: boolean;
  encoderCcwPressed?: boolean;
  encoderCount?: number;
  hasExtreme?: boolean;
  hasRt?: boolean;
  sideButtons?: boolean[];
}

export const KEY_STATE_POLL_MS = 33;
export const DEFAULT_MONITOR_MS = 30;

const windowFocused = () =>
  typeof document === 'undefined' || (document.hasFocus() && document.visibilityState !== 'hidden');

const emptyStats = (): PollerStats => ({ frames: 0, lastMs: null, maxMs: null, lastError: null, polling: false });

export function createDeviceTools(
  core: SessionCore,
  ops: ToolsOps,
  options: { hallPollMs: number; refreshConfig: (id: string) => Promise<unknown>; isFocused?: () => boolean },
) {
  const runtime = useDeviceRuntimeStore();
  const isFocused = options.isFocused ?? windowFocused;
  const hallStatus = shallowRef<HallStatus | null>(null);
  const hallStats = ref<PollerStats>(emptyStats());
  const debugSnapshot = shallowRef<DebugSnapshot | null>(null);
  const debugStats = ref<PollerStats>(emptyStats());

  /** The active session's handle and API, or an error a poll records and survives. */
  function session(): { id: string; hid: HidExportsApi; h: number } {
    const id = core.activeStableId.value;
    const rec = id ? core.get(id) : undefined;
    const hid = runtime.hid;
    if (!id || !rec || !core.isConnectedRec(rec) || !hid) throw new Error('not connected');
    return { id, hid, h: rec.sessionHandle };
  }

  const hallPoller = new PacedPoller<HallStatus>(
    async () => {
      const s = session();
      return JSON.parse(await ops.getHallStatus(s.hid, s.h)) as HallStatus;
    },
    {
      timeoutMs: 0,
      isFocused,
      onChange: () => {
        hallStatus.value = hallPoller.latest;
        hallStats.value = hallPoller.stats();
      },
    },
  );

  const debugPoller = new PacedPoller<DebugSnapshot>(
    async (timeoutMs) => {
      const s = session();
      return JSON.parse(await ops.getDebug(s.hid, s.h, timeoutMs)) as DebugSnapshot;
    },
    {
      timeoutMs: DEBUG_TIMEOUT_MS,
      isFocused,
      onChange: () => {
        debugSnapshot.value = debugPoller.latest;
        debugStats.value = debugPoller.stats();
      },
    },
  );

  let stopHall: (() => void) | null = null;
  function startHallStatusPoll(intervalMs = options.hallPollMs): void {
    stopHall?.();
    stopHall = hallPoller.subscribe({ intervalMs, needsFocus: true });
  }
  function stopHallStatusPoll(): void {
    stopHall?.();
    stopHall = null;
  }

  async function refreshHallStatus(): Promise<HallStatus | null> {
    try {
      const s = session();
      const status = JSON.parse(await ops.getHallStatus(s.hid, s.h)) as HallStatus;
      hallStatus.value = status;
      return status;
    } catch {
      return null;
    }
  }

  let stopMon: (() => void) | null = null;
  function startMonitor(intervalMs = DEFAULT_MONITOR_MS): void {
    stopMon?.();
    stopMon = debugPoller.subscribe({ intervalMs, needsFocus: true });
  }
  function stopMonitor(): void {
    stopMon?.();
    stopMon = null;
  }

  /** A focus-bound reader of the shared debug poller (the performance view's travel, for one). */
  function watchDebug(intervalMs: number, onData: (s: DebugSnapshot) => void): () => void {
    return debugPoller.subscribe({ intervalMs, needsFocus: true, onData });
  }

  /** One snapshot for an outside reader (the key bridge), sharing any read in flight. */
  function readDebug(timeoutMs: number): Promise<DebugSnapshot> {
    return debugPoller.readNow(timeoutMs);
  }

  // Scripts keep their key state while the window is unfocused or hidden.
  let keyStateRefs = 0;
  let stopKeyState: (() => void) | null = null;
  function acquireKeyState(): void {
    if (keyStateRefs++ === 0)
      stopKeyState = debugPoller.subscribe({ intervalMs: KEY_STATE_POLL_MS, needsFocus: false });
  }
  function releaseKeyState(): void {
    if (keyStateRefs === 0) return;
    if (--keyStateRefs === 0) {
      stopKeyState?.();
      stopKeyState = null;
    }
  }
  function keyStates(): boolean[] {
    return (debugPoller.latest?.hallKeys ?? []).map((k) => k.isPressed === true);
  }

  const keysJson = (keys?: readonly number[]) =>
    keys === undefined ? ops.allKeys : JSON.stringify([...new Set(keys)].sort((a, b) => a - b));

  /** Status and configuration change with every sensor command: both are read again. */
  async function afterSensorCommand(id: string): Promise<void> {
    await refreshHallStatus();
    await options.refreshConfig(id);
  }

  async function sensorCommand(cmd: string, run: (hid: HidExportsApi, h: number) => Promise<void>): Promise<boolean> {
    const id = core.activeStableId.value;
    const out = await core.runCommand(id, cmd, 'session.notConnected', run);
    if (out.ok && id) await afterSensorCommand(id);
    return out.ok;
  }

  /** Without keys: all keys. An empty list is refused here, since the device reads it as all keys. */
  function calibrateKeys(keys?: readonly number[]): Promise<boolean> {
    if (keys !== undefined && keys.length === 0) return Promise.resolve(false);
    return sensorCommand('CalibrateKeys', (hid, h) => ops.calibrate(hid, h, keysJson(keys)));
  }

  function setMiddlePoint(keys?: readonly number[]): Promise<boolean> {
    if (keys !== undefined && keys.length === 0) return Promise.resolve(false);
    return sensorCommand('SetMiddlePoint', (hid, h) => ops.setMiddlePoint(hid, h, keysJson(keys)));
  }

  /** value −1 is the firmware default; others are rounded and clamped to 0..65535 by the device layer. */
  function resetMiddlePoint(value = -1, keys?: readonly number[]): Promise<boolean> {
    if (keys !== undefined && keys.length === 0) return Promise.resolve(false);
    return sensorCommand('ResetMiddlePoint', (hid, h) => ops.resetMiddlePoint(hid, h, value, keysJson(keys)));
  }

  function flushAutoCalibration(): Promise<boolean> {
    return sensorCommand('FlushAutoCalibration', (hid, h) => ops.flushAutoCalibration(hid, h));
  }

  /**
   * Writes a middle-point file: one reset per group of equal values. Groups that fail are reported
   * with their keys; the ones written before stay written.
   */
  async function importMiddlePoints(
    text: string,
    keyCount: number,
  ): Promise<
    | { ok: false; error: MiddleImportError }
    | { ok: true; groups: number; total: number; failed: { value: number; keys: number[]; error: string }[] }
  > {
    const parsed = parseMiddlePointFile(text, keyCount);
    if (!parsed.ok) return parsed;
    const id = core.activeStableId.value;
    const failed: { value: number; keys: number[]; error: string }[] = [];
    for (const g of parsed.groups) {
      const out = await core.runCommand(id, 'ResetMiddlePoint', 'session.notConnected', (hid, h) =>
        ops.resetMiddlePoint(hid, h, g.value, JSON.stringify(g.keys)),
      );
      if (!out.ok) failed.push({ ...g, error: out.error });
    }
    if (id) await afterSensorCommand(id);
    return { ok: true, groups: parsed.groups.length, total: parsed.total, failed };
  }

  /** The middle points of the last status, or why they cannot be exported. */
  async function exportMiddlePoints(): Promise<
    { ok: true; middles: number[] } | { ok: false; error: 'no-status' | 'old-firmware' }
  > {
    const status = await refreshHallStatus();
    const keys = status?.keys ?? [];
    if (!status || keys.length === 0) return { ok: false, error: 'no-status' };
    const middles = keys.map((k) => k.hallMiddle ?? 0);
    if (middles.every((v) => v === 0)) return { ok: false, error: 'old-firmware' };
    return { ok: true, middles };
  }

  async function deleteMacro(index: number): Promise<boolean> {
    const del = ops.deleteMacro;
    const id = core.activeStableId.value;
    if (!del || !id) return false;
    const out = await core.runCommand(id, `DeleteMacro #${index}`, 'session.notConnected', (hid, h) =>
      del(hid, h, index),
    );
    if (out.ok && core.get(id)) core.patch(id, { macros: { ...(core.get(id)?.macros ?? {}), [index]: [] } });
    return out.ok;
  }

  async function injectOn(id: string | null, kind: number, report: Uint8Array): Promise<void> {
    const inject = ops.inject;
    if (!inject) throw new Error('inject is not available');
    const rec = id ? core.get(id) : undefined;
    const hid = runtime.hid;
    if (!rec || !core.isConnectedRec(rec) || !hid) throw new Error('not connected');
    let bin = '';
    for (const b of report) bin += String.fromCharCode(b);
    await inject(hid, rec.sessionHandle, kind, btoa(bin));
  }

  /** Sends one inject report on the active session (the PC-macro executor's output). */
  function injectReport(kind: number, report: Uint8Array): Promise<void> {
    return injectOn(core.activeStableId.value, kind, report);
  }

  // PC macros run per device, each on that device's session; event ids running, per device.
  const runners = new Map<string, PcMacroRunner>();
  const runningPcMacros = ref<Record<string, number[]>>({});
  const lastPcMacroError = ref<string | null>(null);

  function runnerFor(id: string): PcMacroRunner {
    let r = runners.get(id);
    if (!r) {
      r = new PcMacroRunner((kind, report) => injectOn(id, kind, report));
      runners.set(id, r);
    }
    return r;
  }

  function setRunning(id: string, eventId: number, on: boolean): void {
    const now = (runningPcMacros.value[id] ?? []).filter((e) => e !== eventId);
    runningPcMacros.value = { ...runningPcMacros.value, [id]: on ? [...now, eventId] : now };
  }

  /** Starts a PC macro on the active device unless one with its event id runs there. */
  function runPcMacro(m: PcMacroLike, id: string | null = core.activeStableId.value): Promise<RunResult> | null {
    if (!id || !ops.inject) return null;
    const run = runnerFor(id).start(m);
    if (!run) return null;
    setRunning(id, m.eventId, true);
    return run.then((r) => {
      setRunning(id, m.eventId, false);
      if (r.end === 'error') {
        // Logged and shown; other macros keep running.
        lastPcMacroError.value = r.error ?? 'error';
        console.warn(`PC macro ${m.eventId} failed: ${r.error ?? ''}`);
      }
      return r;
    });
  }

  function abortPcMacro(eventId: number, id: string | null = core.activeStableId.value): void {
    if (id) runners.get(id)?.abort(eventId);
  }

  core.disconnectHooks.push((id) => runners.get(id)?.abortAll());

  // The device reports a key bound to a PC action as a host event naming the event id.
  if (ops.inject) {
    const bridge = bridgeChoice().bridge;
    if (bridge) {
      const sessions = bridgeSessions();
      sessions.install(bridge);
      sessions.onHostEvent((stableId, payload) => {
        if (stableId !== core.activeStableId.value || !core.isConnectedRec(core.get(stableId))) return;
        if (payload.length < 4) return;
        const eventId = hostEventId(payload);
        const m = eventId === null ? undefined : usePcMacrosStore().byEventId(eventId);
        if (m) void runPcMacro(m, stableId);
      });
    }
  }

  return {
    hallStatus,
    hallStats,
    debugSnapshot,
    debugStats,
    startHallStatusPoll,
    stopHallStatusPoll,
    refreshHallStatus,
    startMonitor,
    stopMonitor,
    watchDebug,
    readDebug,
    acquireKeyState,
    releaseKeyState,
    keyStates,
    calibrateKeys,
    setMiddlePoint,
    resetMiddlePoint,
    flushAutoCalibration,
    importMiddlePoints,
    exportMiddlePoints,
    deleteMacro,
    injectReport,
    runningPcMacros,
    lastPcMacroError,
    runPcMacro,
    abortPcMacro,
  };
}

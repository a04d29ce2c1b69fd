import { computed, ref, watch } from 'vue';
import type { HidExportsApi } from '../bridge/device-runtime';
import { bridgeChoice } from '../bridge/select';
import { errorText } from '../bridge/types';
import { enableErrorCode, looksLikeLostDevice, sleep, TimeoutError, withTimeout } from '../services/device-errors';
import type { ProductKey } from '../services/products';
import { compareVersions } from '../services/version';
import { tr } from '../i18n';
import { mark, useDeviceRuntimeStore } from './device-runtime';
import { useDevicesStore } from './devices';
import {
  clearedSessionFields,
  newSession,
  type DeviceConfig,
  type DeviceSessionState,
  type PingResult,
  type SessionRecordShape,
} from './session-types';

export const CLOSE_TIMEOUT_MS = 1500;
export const PING_TIMEOUT_MS = 6000;
export const HANDLE_CHECK_DELAY_MS = 1200;
export const HANDLE_CHECK_TIMEOUT_MS = 1500;
export const LOST_DEVICE_REFRESHES_MS = [600, 2000, 4500, 8000];
export const SWITCH_WAIT_MS = 800;

/** The device-API functions one model family uses. */
export interface ModelOps {
  ping(hid: HidExportsApi, h: number): Promise<string>;
  getConfig(hid: HidExportsApi, h: number): Promise<string>;
  saveConfig(hid: HidExportsApi, h: number): Promise<void>;
  setEnabled(hid: HidExportsApi, h: number, on: boolean): Promise<void>;
  rebind(hid: HidExportsApi, h: number): Promise<void>;
  setActiveProfile?(hid: HidExportsApi, h: number, index: number): Promise<void>;
  clearConfig?(hid: HidExportsApi, h: number): Promise<void>;
}

/** How one model family's sessions behave; each store states its own. */
export interface SessionOptions {
  /** Counts connection generations, so that a stale attempt or a finished disconnect cannot act on a newer one. */
  countsGenerations: boolean;
  /** Follows the device's current profile (from ping and configuration) in `currentLayerIndex`. */
  tracksActiveProfile: boolean;
  /** A profile switch shows at once and is rolled back if refused, instead of after the device accepted it. */
  optimisticProfileSwitch: boolean;
  /** Firmware older than this needs the upgrade wizard; null when the page sets no minimum. */
  minFirmware: string | null;
  /** Connected whenever a handle is held and no connect or reboot is under way (an "error" session still
   * answers); otherwise only in state "connected". */
  connectedWhileHandleHeld: boolean;
  /** Optional record parts beyond those the options above imply. */
  record: Pick<SessionRecordShape, 'macros' | 'screenImage' | 'rebootResult'>;
}

export interface SessionStoreConfig {
  /** The products whose listed devices this store connects. */
  products: readonly ProductKey[];
  options: SessionOptions;
  ops: ModelOps;
  openTimeoutMs: number;
  /** Replaces the generic time-out text of the open step. */
  openTimeoutText?: () => string;
}

const timeoutText = (labelKey: string, ms: number) => tr('session.timeout', { label: tr(labelKey), ms });

/**
 * A failure that is the device dropping off the bus: "disconnect" or "pipe", or Linux's ENODEV text,
 * which a write on a session whose hidraw node went away gets (also after the device came back).
 */
export function droppedOffBus(message: string): boolean {
  return /disconnect|pipe|no such device/i.test(message);
}

function parseJson<T>(text: string): T | null {
  if (!text) return null;
  const v: unknown = JSON.parse(text);
  return v && typeof v === 'object' ? (v as T) : null;
}

export function explainEnableFailure(message: string): string {
  const code = enableErrorCode(message);
  if (code === null) return message;
  switch (code) {
    case 1:
      return tr('session.enableCode1');
    case 2:
      return tr('session.enableCode2');
    case 3:
      return tr('session.enableCode3');
    default:
      return tr('session.enableCodeOther');
  }
}

type CommandOutcome<T> = { ok: true; value: T } | { ok: false; error: string };

/** The connection side shared by the model stores; call inside a Pinia setup store. */
export function createSessionCore(config: SessionStoreConfig) {
  const runtime = useDeviceRuntimeStore();
  const devicesStore = useDevicesStore();
  const { ops, options } = config;
  const shape: SessionRecordShape = {
    generation: options.countsGenerations,
    layerIndex: options.tracksActiveProfile,
    ...options.record,
  };

  const sessions = ref<Record<string, DeviceSessionState>>({});
  const activeStableId = ref<string | null>(null);
  const enabling = ref(false);
  const rebinding = ref(false);
  const clearing = ref(false);

  function get(id: string): DeviceSessionState | undefined {
    return sessions.value[id];
  }

  function ensure(id: string): DeviceSessionState {
    const existing = sessions.value[id];
    if (existing) return existing;
    const created = newSession(id, shape);
    sessions.value = { ...sessions.value, [id]: created };
    return created;
  }

  // Records are replaced whole so that views render from one consistent snapshot.
  function patch(id: string, changes: Partial<DeviceSessionState>): void {
    const rec = ensure(id);
    sessions.value = { ...sessions.value, [id]: { ...rec, ...changes } };
  }

  function forget(id: string): void {
    sessions.value = Object.fromEntries(Object.entries(sessions.value).filter(([k]) => k !== id));
  }

  /** The layer index a ping or configuration reports, for stores that follow it. */
  function layerFrom(answer: { currentProfile?: number } | null): Partial<DeviceSessionState> {
    const profile = answer?.currentProfile;
    return options.tracksActiveProfile && typeof profile === 'number' ? { currentLayerIndex: profile } : {};
  }

  const isConnectedRec = (rec: DeviceSessionState | undefined): boolean => {
    if (!rec || !rec.sessionHandle) return false;
    if (options.connectedWhileHandleHeld) return rec.state !== 'connecting' && rec.state !== 'switchingToBootloader';
    return rec.state === 'connected';
  };

  async function closeQuietly(handle: number, labelKey: string): Promise<void> {
    const hid = runtime.hid;
    if (!hid || !handle) return;
    await withTimeout(hid.CloseSessionAsync(handle), CLOSE_TIMEOUT_MS, timeoutText(labelKey, CLOSE_TIMEOUT_MS)).catch(
      () => undefined,
    );
  }

  async function checkKeyboard(id: string): Promise<void> {
    const raw = devicesStore.findByStableId(id)?.raw;
    const { bridge } = bridgeChoice();
    if (!raw || !bridge) return;
    let present: boolean | null;
    try {
      present = await bridge.has_keyboard_collection(raw.vendorId, raw.productId);
    } catch {
      present = null;
    }
    if (get(id)) patch(id, { keyboardCollection: present });
  }

  const connecting = new Map<string, Promise<boolean>>();

  async function doConnect(id: string): Promise<boolean> {
    const hid = runtime.hid;
    if (!runtime.isReady || !hid) {
      patch(id, { state: 'error', error: tr('session.runtimeNotLoaded') });
      return false;
    }
    const old = ensure(id).sessionHandle;
    if (old) {
      await closeQuietly(old, 'session.labelCloseOld');
      patch(id, { sessionHandle: 0 });
      await sleep(200);
    }
    const gen = (get(id)?.gen ?? 0) + 1;
    patch(id, { ...(options.countsGenerations ? { gen } : {}), state: 'connecting', error: null });
    const myTurn = () => get(id)?.state === 'connecting' && (!options.countsGenerations || get(id)?.gen === gen);

    let handle = 0;
    try {
      const opening = hid.OpenSessionAsync(id);
      try {
        handle = await withTimeout(
          opening,
          config.openTimeoutMs,
          config.openTimeoutText?.() ?? timeoutText('session.labelOpen', config.openTimeoutMs),
        );
      } catch (e) {
        // A late open would leave a session nobody closes.
        if (e instanceof TimeoutError)
          void opening.then(
            (h) => closeQuietly(h, 'session.labelClose'),
            () => undefined,
          );
        throw e;
      }
      const ping = parseJson<PingResult>(
        await withTimeout(ops.ping(hid, handle), PING_TIMEOUT_MS, timeoutText('session.labelPing', PING_TIMEOUT_MS)),
      );
      if (!myTurn()) {
        // Disconnected or superseded while we were opening.
        await closeQuietly(handle, 'session.labelClose');
        return false;
      }
      patch(id, {
        sessionHandle: handle,
        lastPing: ping,
        state: 'connected',
        error: null,
        ...layerFrom(ping),
      });
      void checkKeyboard(id);
      mark('veltrix:connected');
      return true;
    } catch (e) {
      if (myTurn()) patch(id, { state: 'error', error: tr('session.connectFailed', { msg: errorText(e) }) });
      if (handle) await closeQuietly(handle, 'session.labelClose');
      return false;
    }
  }

  /** Concurrent connects of one device share one attempt; a live session returns at once. */
  function connect(id: string): Promise<boolean> {
    const rec = get(id);
    if (rec && rec.state === 'connected' && rec.sessionHandle) return Promise.resolve(true);
    const pending = connecting.get(id);
    if (pending) return pending;
    const attempt = doConnect(id).finally(() => connecting.delete(id));
    connecting.set(id, attempt);
    return attempt;
  }

  const disconnectHooks: ((id: string) => void)[] = [];

  async function disconnect(id: string): Promise<void> {
    const rec = get(id);
    if (!rec) return;
    for (const hook of disconnectHooks) hook(id);
    const handles = [rec.sessionHandle, rec.bootloaderSessionHandle].filter((h) => h > 0);
    patch(id, {
      ...clearedSessionFields(shape),
      state: 'disconnected',
      ...(options.tracksActiveProfile ? { currentLayerIndex: 0 } : {}),
    });
    for (const h of handles) await closeQuietly(h, 'session.labelClose');
  }

  // Lost-device handling: one check per device at a time.
  const checksScheduled = new Set<string>();

  function scheduleHandleCheck(id: string): void {
    if (checksScheduled.has(id)) return;
    checksScheduled.add(id);
    setTimeout(() => {
      checksScheduled.delete(id);
      void handleCheck(id);
    }, HANDLE_CHECK_DELAY_MS);
  }

  async function handleCheck(id: string): Promise<void> {
    const rec = get(id);
    const hid = runtime.hid;
    if (!rec || !rec.sessionHandle || !hid) return;
    try {
      await withTimeout(
        ops.ping(hid, rec.sessionHandle),
        HANDLE_CHECK_TIMEOUT_MS,
        timeoutText('session.labelHandleCheck', HANDLE_CHECK_TIMEOUT_MS),
      );
      markSuccess(id);
    } catch (e) {
      if (!looksLikeLostDevice(errorText(e))) return;
      await disconnect(id);
      devicesStore.refreshAt(LOST_DEVICE_REFRESHES_MS);
    }
  }

  function markSuccess(id: string): void {
    const rec = get(id);
    if (rec && rec.state === 'error' && rec.sessionHandle) patch(id, { state: 'connected', error: null });
  }

  function recordCommandError(id: string, text: string, raw: string = text): void {
    patch(id, { commandError: text });
    if (looksLikeLostDevice(raw)) scheduleHandleCheck(id);
  }

  /** Runs one device command on a connected session, recording failures as the banner. */
  async function runCommand<T>(
    id: string | null,
    cmd: string,
    notConnectedKey: string,
    fn: (hid: HidExportsApi, handle: number) => Promise<T>,
  ): Promise<CommandOutcome<T>> {
    const rec = id ? get(id) : undefined;
    const hid = runtime.hid;
    if (!id || !rec || !isConnectedRec(rec) || !hid) {
      const error = tr(notConnectedKey);
      if (id) patch(id, { commandError: error });
      return { ok: false, error };
    }
    try {
      const value = await fn(hid, rec.sessionHandle);
      markSuccess(id);
      return { ok: true, value };
    } catch (e) {
      const msg = errorText(e);
      recordCommandError(id, tr('session.commandFailed', { cmd, msg }), msg);
      return { ok: false, error: msg };
    }
  }

  const configReads = new Map<string, Promise<DeviceConfig | null>>();

  function refreshConfig(id: string | null = activeStableId.value): Promise<DeviceConfig | null> {
    if (!id) return Promise.resolve(null);
    const pending = configReads.get(id);
    if (pending) return pending;
    const read = (async () => {
      const out = await runCommand(id, 'GetConfig', 'session.notConnected', (hid, h) => ops.getConfig(hid, h));
      if (!out.ok) return null;
      let cfg: DeviceConfig | null;
      try {
        cfg = parseJson<DeviceConfig>(out.value);
      } catch (e) {
        recordCommandError(id, tr('session.commandFailed', { cmd: 'GetConfig', msg: errorText(e) }));
        return null;
      }
      patch(id, {
        lastConfig: cfg,
        ...layerFrom(cfg),
      });
      return cfg;
    })().finally(() => configReads.delete(id));
    configReads.set(id, read);
    return read;
  }

  async function refreshPing(id: string | null = activeStableId.value): Promise<PingResult | null> {
    if (!id) return null;
    const out = await runCommand(id, 'Ping', 'session.notConnected', (hid, h) => ops.ping(hid, h));
    if (!out.ok) return null;
    const ping = parseJson<PingResult>(out.value);
    patch(id, { lastPing: ping });
    return ping;
  }

  async function saveConfig(id: string | null = activeStableId.value): Promise<boolean> {
    if (!id) return false;
    if (get(id)?.isSaving) return false;
    patch(id, { isSaving: true });
    const out = await runCommand(id, 'SaveConfig', 'session.notConnectedSave', (hid, h) => ops.saveConfig(hid, h));
    if (get(id)) patch(id, { isSaving: false, ...(out.ok ? { isDirty: false } : {}) });
    return out.ok;
  }

  let profileSwitchesInFlight = 0;

  function withProfile(cfg: DeviceConfig | null, profile: number | undefined): DeviceConfig | null {
    if (!cfg) return cfg;
    const out = { ...cfg, currentProfile: profile };
    if (profile === undefined) delete out.currentProfile;
    return out;
  }

  async function setActiveProfile(index: number, id: string | null = activeStableId.value): Promise<boolean> {
    const setter = ops.setActiveProfile;
    if (!id || !setter) return false;
    const rec = get(id);
    if (!rec || !isConnectedRec(rec)) {
      patch(id, { commandError: tr('session.notConnectedProfile') });
      return false;
    }
    const before = { layer: rec.currentLayerIndex, profile: rec.lastConfig?.currentProfile };
    const optimistic = options.optimisticProfileSwitch;
    if (optimistic) {
      patch(id, {
        currentLayerIndex: index,
        ...(rec.lastConfig ? { lastConfig: { ...rec.lastConfig, currentProfile: index } } : {}),
      });
    }
    profileSwitchesInFlight++;
    try {
      const out = await runCommand(id, 'SetActiveProfile', 'session.notConnectedProfile', (hid, h) =>
        setter(hid, h, index),
      );
      const now = get(id);
      if (!now) return false;
      if (!out.ok) {
        // Only what the switch changed goes back: a re-read or an edit that landed meanwhile stays.
        if (optimistic)
          patch(id, { currentLayerIndex: before.layer, lastConfig: withProfile(now.lastConfig, before.profile) });
        recordCommandError(id, tr('session.switchProfileFailed', { msg: out.error }), out.error);
        return false;
      }
      patch(id, {
        ...(now.lastConfig ? { lastConfig: { ...now.lastConfig, currentProfile: index } } : {}),
        ...(now.lastPing ? { lastPing: { ...now.lastPing, currentProfile: index } } : {}),
      });
      return true;
    } finally {
      profileSwitchesInFlight--;
    }
  }

  /** Sends a command after which the device re-enumerates; some failures are the re-enumeration itself. */
  async function sendSwitch(
    id: string,
    send: (hid: HidExportsApi, h: number) => Promise<void>,
    accepted: (message: string) => boolean,
  ): Promise<string | null> {
    const rec = get(id);
    const hid = runtime.hid;
    if (!rec || !hid) return tr('session.notConnected');
    try {
      await withTimeout(send(hid, rec.sessionHandle), SWITCH_WAIT_MS, 'switch wait');
      return null;
    } catch (e) {
      if (e instanceof TimeoutError) return null;
      const msg = errorText(e);
      return accepted(msg) ? null : msg;
    }
  }

  async function afterReenumeratingCommand(id: string): Promise<void> {
    await disconnect(id);
    void devicesStore.reconnectAfterReenumeration(id);
  }

  async function setDeviceEnabled(on: boolean, id: string | null = activeStableId.value): Promise<boolean> {
    if (!id) return false;
    const rec = get(id);
    if (!rec || !isConnectedRec(rec)) {
      patch(id, { commandError: tr('session.notConnected') });
      return false;
    }
    patch(id, { commandError: null });
    enabling.value = true;
    try {
      const failure = await sendSwitch(id, (hid, h) => ops.setEnabled(hid, h, on), droppedOffBus);
      if (failure !== null) {
        const msg = on ? explainEnableFailure(failure) : failure;
        recordCommandError(id, tr(on ? 'session.enableFailed' : 'session.disableFailed', { msg }), failure);
        return false;
      }
      await afterReenumeratingCommand(id);
      return true;
    } finally {
      enabling.value = false;
    }
  }

  async function rebindKeyboard(id: string | null = activeStableId.value): Promise<boolean> {
    if (!id) return false;
    const rec = get(id);
    if (!rec || !isConnectedRec(rec)) {
      patch(id, { commandError: tr('session.notConnected') });
      return false;
    }
    patch(id, { commandError: null });
    rebinding.value = true;
    try {
      const failure = await sendSwitch(
        id,
        (hid, h) => ops.rebind(hid, h),
        (msg) => droppedOffBus(msg) || /timeout|closed/i.test(msg),
      );
      if (failure !== null) {
        recordCommandError(id, tr('session.commandFailed', { cmd: 'RebindKeyboard', msg: failure }), failure);
        return false;
      }
      await afterReenumeratingCommand(id);
      return true;
    } finally {
      rebinding.value = false;
    }
  }

  /** Factory reset; the device re-enumerates afterwards. */
  async function clearConfig(id: string | null = activeStableId.value): Promise<boolean> {
    const clear = ops.clearConfig;
    if (!id || !clear) return false;
    clearing.value = true;
    try {
      const out = await runCommand(id, 'ClearConfig', 'session.notConnected', (hid, h) => clear(hid, h));
      // The device drops off the bus while it resets; losing it mid-answer means the reset ran.
      if (!out.ok && !droppedOffBus(out.error)) return false;
      patch(id, { commandError: null });
      await afterReenumeratingCommand(id);
      return true;
    } finally {
      clearing.value = false;
    }
  }

  function clearCommandError(id: string | null = activeStableId.value): void {
    if (id && get(id)) patch(id, { commandError: null });
  }

  // Derived views of the active session.
  const activeSession = computed(() => (activeStableId.value ? (sessions.value[activeStableId.value] ?? null) : null));
  const isConnected = computed(() => isConnectedRec(activeSession.value ?? undefined));
  const isBusy = computed(() => {
    const s = activeSession.value?.state;
    return s === 'connecting' || s === 'switchingToBootloader';
  });
  const fwUpgradeRequired = computed(() => {
    const fw = activeSession.value?.lastPing?.firmwareVersion;
    const min = options.minFirmware;
    return min !== null && typeof fw === 'string' && compareVersions(fw, min) < 0;
  });
  const blUpgradeAvailable = computed(() => activeSession.value?.lastPing?.bootloaderVersion === '');
  const isDeviceEnabled = computed(() => activeSession.value?.lastPing?.deviceEnabled !== false);
  const isKeyboardStuck = computed(
    () => isConnected.value && isDeviceEnabled.value && activeSession.value?.keyboardCollection === false,
  );

  /** A read/write view of one field of the active session. */
  function activeField<K extends keyof DeviceSessionState>(key: K) {
    return computed<DeviceSessionState[K] | undefined>({
      get: () => activeSession.value?.[key],
      set: (v) => {
        const id = activeStableId.value;
        if (id && v !== undefined) patch(id, { [key]: v } as Partial<DeviceSessionState>);
      },
    });
  }

  const myDevices = computed(() =>
    devicesStore.uniqueDevices.filter(
      (d) => d.target.kind === 'product' && config.products.includes(d.target.productKey),
    ),
  );

  /** Connect what is listed, drop what left; `forgetsIdle` also discards records of departed devices. */
  function startAutoConnect(options: { forgetsIdle: boolean; onConnected?: (id: string) => void }): void {
    watch(
      [myDevices, () => runtime.isReady],
      ([listed, ready]) => {
        if (!ready) return;
        const listedIds = new Set(listed.map((d) => d.raw.stableId));
        for (const id of listedIds) {
          const s = get(id)?.state;
          if (s === undefined || s === 'idle' || s === 'disconnected' || s === 'error') {
            void connect(id).then((ok) => {
              if (ok) options.onConnected?.(id);
            });
          }
        }
        for (const rec of Object.values(sessions.value)) {
          if (listedIds.has(rec.stableId)) continue;
          if (rec.state === 'inBootloader' || rec.state === 'switchingToBootloader' || rec.isUploadingFirmware)
            continue;
          const gen = rec.gen;
          void (async () => {
            if (rec.state !== 'idle' && rec.state !== 'disconnected') await disconnect(rec.stableId);
            if (!options.forgetsIdle) return;
            const now = get(rec.stableId);
            const back = devicesStore.findByStableId(rec.stableId) !== undefined;
            if (
              now &&
              !back &&
              now.gen === gen &&
              (now.state === 'idle' || now.state === 'disconnected') &&
              !now.sessionHandle &&
              !now.bootloaderSessionHandle
            ) {
              forget(rec.stableId);
            }
          })();
        }
      },
      { immediate: true },
    );
  }

  return {
    // state
    sessions,
    activeStableId,
    activeSession,
    enabling,
    rebinding,
    clearing,
    // derived
    isConnected,
    isBusy,
    fwUpgradeRequired,
    blUpgradeAvailable,
    isDeviceEnabled,
    isKeyboardStuck,
    myDevices,
    // active fields
    activeField,
    // operations
    get,
    ensure,
    patch,
    connect,
    disconnect,
    refreshConfig,
    refreshPing,
    saveConfig,
    setActiveProfile,
    setDeviceEnabled,
    rebindKeyboard,
    clearConfig,
    clearCommandError,
    checkKeyboard,
    scheduleHandleCheck,
    recordCommandError,
    runCommand,
    markSuccess,
    startAutoConnect,
    disconnectHooks,
    profileSwitchesInFlight: () => profileSwitchesInFlight,
    isConnectedRec,
  };
}

export type SessionCore = ReturnType<typeof createSessionCore>;

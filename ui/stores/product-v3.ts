import { defineStore } from 'pinia';
import { errorText } from '../bridge/types';
import { backgroundTimer } from '../services/background-timer';
import { looksLikeLostDevice } from '../services/device-errors';
import { callHid, createDeviceTools } from './device-tools';
import { createConfigEditing, type EditingOptions } from './config-editing';
import { activeBackupSource, createFirmwareOps } from '../firmware/operations';
import { createSessionCore, type SessionOptions } from './session-core';
import { useDeviceRuntimeStore } from './device-runtime';
import type { PingResult } from './session-types';

export const BACKGROUND_PING_MS = 3000;

/** The V3 and the Orlo follow the device's profile, switch it optimistically and need firmware 1.0.7. */
export const V3_FAMILY_SESSION: SessionOptions = {
  countsGenerations: true,
  tracksActiveProfile: true,
  optimisticProfileSwitch: true,
  minFirmware: '1.0.7',
  connectedWhileHandleHeld: true,
  record: { macros: true, screenImage: true, rebootResult: true },
};

/** Every edit is sent at once; the device has no saved-state query. */
export const V3_FAMILY_EDITING: EditingOptions = { localCopyDelayMs: null, readsSavedState: false };

/** Sessions of the Kivo V3 and the Orlo, which share one command set. */
export const useProductV3Store = defineStore('product-v3', () => {
  const runtime = useDeviceRuntimeStore();
  const core = createSessionCore({
    products: ['v3', 'orlo'],
    options: V3_FAMILY_SESSION,
    openTimeoutMs: 11000,
    ops: {
      ping: (hid, h) => hid.PingKivoV3Async(h),
      getConfig: (hid, h) => hid.GetKivoV3ConfigAsync(h),
      saveConfig: (hid, h) => hid.SaveKivoV3ConfigAsync(h),
      setEnabled: (hid, h, on) => hid.SetKivoV3DeviceEnabledAsync(h, on),
      rebind: (hid, h) => hid.RebindKivoV3KeyboardAsync(h),
      setActiveProfile: (hid, h, i) => hid.SetKivoV3ActiveProfileAsync(h, i),
      clearConfig: (hid, h) => hid.ClearKivoV3ConfigAsync(h),
    },
  });

  const editing = createConfigEditing(
    core,
    {
      saveConfig: (hid, h) => hid.SaveKivoV3ConfigAsync(h),
      setConfig: (hid, h, json) => hid.SetKivoV3ConfigAsync(h, json),
      getDebug: (hid, h, ms) => hid.GetKivoV3DebugAsync(h, ms),
      clearConfig: (hid, h) => hid.ClearKivoV3ConfigAsync(h),
      getMacro: (hid, h, i) => hid.GetKivoV3MacroAsync(h, i),
      setMacro: (hid, h, i, json) => hid.SetKivoV3MacroAsync(h, i, json),
    },
    V3_FAMILY_EDITING,
  );

  const tools = createDeviceTools(
    core,
    {
      getHallStatus: (hid, h) => callHid(hid, 'GetKivoV3HallStatusAsync', h),
      getDebug: (hid, h, ms) => hid.GetKivoV3DebugAsync(h, ms),
      calibrate: (hid, h, keys) => callHid(hid, 'CalibrateKivoV3KeysAsync', h, keys),
      setMiddlePoint: (hid, h, keys) => callHid(hid, 'SetKivoV3MiddlePointAsync', h, keys),
      resetMiddlePoint: (hid, h, v, keys) => callHid(hid, 'ResetKivoV3MiddlePointAsync', h, v, keys),
      flushAutoCalibration: (hid, h) => callHid(hid, 'FlushKivoV3AutoCalibrationAsync', h),
      deleteMacro: (hid, h, i) => callHid(hid, 'DeleteKivoV3MacroAsync', h, i),
      inject: (hid, h, kind, b64) => callHid(hid, 'InjectKivoV3HidReportAsync', h, kind, b64),
      allKeys: '',
    },
    { hallPollMs: 200, refreshConfig: (id) => editing.refreshConfig(id) },
  );

  const firmware = createFirmwareOps(core, {
    family: 'KivoV3',
    doneKey: 'firmware.progress.doneV3',
    requireHalvikBl: false,
    backupSource: activeBackupSource(core, () => editing.workingConfig.value),
  });

  core.startAutoConnect({
    forgetsIdle: true,
    onConnected: (id) => void core.refreshConfig(id),
  });

  let pingInFlight = false;

  /** Keeps the active session's ping fresh and follows profile changes made on the device. */
  async function backgroundPing(): Promise<void> {
    const id = core.activeStableId.value;
    const rec = id ? core.get(id) : undefined;
    const hid = runtime.hid;
    if (!id || !rec || !hid || !core.isConnectedRec(rec) || pingInFlight) return;
    if (typeof document !== 'undefined' && !document.hasFocus()) return;
    pingInFlight = true;
    try {
      const text = await hid.PingKivoV3Async(rec.sessionHandle);
      const ping = JSON.parse(text) as PingResult;
      const now = core.get(id);
      if (!now || now.sessionHandle !== rec.sessionHandle) return;
      core.patch(id, { lastPing: ping });
      core.markSuccess(id);
      const cfg = now.lastConfig;
      const profile = ping.currentProfile;
      if (
        cfg &&
        typeof profile === 'number' &&
        profile !== cfg.currentProfile &&
        core.profileSwitchesInFlight() === 0
      ) {
        core.patch(id, { lastConfig: { ...cfg, currentProfile: profile }, currentLayerIndex: profile });
      }
    } catch (e) {
      // A slow answer is not a lost device; only the lost-device texts start the handle check.
      if (looksLikeLostDevice(errorText(e))) core.scheduleHandleCheck(id);
    } finally {
      pingInFlight = false;
    }
  }

  if (typeof window !== 'undefined') {
    backgroundTimer().setInterval(() => void backgroundPing(), BACKGROUND_PING_MS);
    window.addEventListener('focus', () => void backgroundPing());
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') void backgroundPing();
    });
  }

  return {
    ...core,
    ...editing,
    ...tools,
    ...firmware,
    backgroundPing,
    lastPing: core.activeField('lastPing'),
    lastConfig: core.activeField('lastConfig'),
    isDirty: core.activeField('isDirty'),
    isSaving: core.activeField('isSaving'),
    currentLayerIndex: core.activeField('currentLayerIndex'),
    selectedKeys: core.activeField('selectedKeys'),
    commandError: core.activeField('commandError'),
  };
});

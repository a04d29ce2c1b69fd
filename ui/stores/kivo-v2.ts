import { defineStore } from 'pinia';
import { callHid, createDeviceTools } from './device-tools';
import { createConfigEditing, type EditingOptions } from './config-editing';
import { activeBackupSource, createFirmwareOps } from '../firmware/operations';
import { createSessionCore, type SessionOptions } from './session-core';

/** The V2 switches profiles only once the device accepted; it has no firmware minimum. */
export const V2_SESSION: SessionOptions = {
  countsGenerations: false,
  tracksActiveProfile: false,
  optimisticProfileSwitch: false,
  minFirmware: null,
  connectedWhileHandleHeld: false,
  record: { macros: true, screenImage: false, rebootResult: false },
};

/** Edits collect in a local copy sent 100 ms after the last change; dirty comes from the device. */
export const V2_EDITING: EditingOptions = { localCopyDelayMs: 100, readsSavedState: true };

export const useKivoV2Store = defineStore('kivo-v2', () => {
  const core = createSessionCore({
    products: ['v2'],
    options: V2_SESSION,
    openTimeoutMs: 11000,
    ops: {
      ping: (hid, h) => hid.PingKivoV2Async(h),
      getConfig: (hid, h) => hid.GetKivoV2ConfigAsync(h),
      saveConfig: (hid, h) => hid.SaveKivoV2ConfigAsync(h),
      setEnabled: (hid, h, on) => hid.SetKivoV2DeviceEnabledAsync(h, on),
      rebind: (hid, h) => hid.RebindKivoV2KeyboardAsync(h),
      setActiveProfile: (hid, h, i) => hid.SetKivoV2ActiveProfileAsync(h, i),
      clearConfig: (hid, h) => hid.ClearKivoV2ConfigAsync(h),
    },
  });
  const editing = createConfigEditing(
    core,
    {
      saveConfig: (hid, h) => hid.SaveKivoV2ConfigAsync(h),
      setConfig: (hid, h, json) => hid.SetKivoV2ConfigAsync(h, json),
      getDebug: (hid, h, ms) => hid.GetKivoV2DebugAsync(h, ms),
      clearConfig: (hid, h) => hid.ClearKivoV2ConfigAsync(h),
      isConfigSaved: (hid, h) => hid.IsKivoV2ConfigSavedAsync(h),
      restoreConfig: (hid, h) => hid.RestoreKivoV2ConfigAsync(h),
      getMacro: (hid, h, i) => hid.GetKivoV2MacroAsync(h, i),
      setMacro: (hid, h, i, json) => hid.SetKivoV2MacroAsync(h, i, json),
    },
    V2_EDITING,
  );

  const tools = createDeviceTools(
    core,
    {
      getHallStatus: (hid, h) => callHid(hid, 'GetKivoV2HallStatusAsync', h),
      getDebug: (hid, h, ms) => hid.GetKivoV2DebugAsync(h, ms),
      calibrate: (hid, h, keys) => callHid(hid, 'CalibrateKivoV2KeysAsync', h, keys),
      setMiddlePoint: (hid, h, keys) => callHid(hid, 'SetKivoV2MiddlePointAsync', h, keys),
      resetMiddlePoint: (hid, h, v, keys) => callHid(hid, 'ResetKivoV2MiddlePointAsync', h, v, keys),
      flushAutoCalibration: (hid, h) => callHid(hid, 'FlushKivoV2AutoCalibrationAsync', h),
      deleteMacro: (hid, h, i) => callHid(hid, 'DeleteKivoV2MacroAsync', h, i),
      inject: (hid, h, kind, b64) => callHid(hid, 'InjectKivoV2HidReportAsync', h, kind, b64),
      allKeys: '[]',
    },
    { hallPollMs: 200, refreshConfig: (id) => editing.refreshConfig(id) },
  );

  const firmware = createFirmwareOps(core, {
    family: 'KivoV2',
    doneKey: 'firmware.progress.doneV2',
    requireHalvikBl: true,
    backupSource: activeBackupSource(core, () => editing.workingConfig.value),
  });

  core.startAutoConnect({ forgetsIdle: false });

  return {
    ...core,
    ...editing,
    ...tools,
    ...firmware,
    lastPing: core.activeField('lastPing'),
    lastConfig: core.activeField('lastConfig'),
    isDirty: core.activeField('isDirty'),
    isSaving: core.activeField('isSaving'),
    selectedKeys: core.activeField('selectedKeys'),
    commandError: core.activeField('commandError'),
  };
});

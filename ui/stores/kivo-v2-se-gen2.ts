import { defineStore } from 'pinia';
import { hasInjectionContext, inject } from 'vue';
import { routerKey } from 'vue-router';
import { tr } from '../i18n';
import { routeForTarget } from '../services/products';
import { callHid, createDeviceTools } from './device-tools';
import { createConfigEditing } from './config-editing';
import { activeBackupSource, createFirmwareOps } from '../firmware/operations';
import { createSessionCore, type SessionOptions } from './session-core';
import { useDevicesStore } from './devices';
import { V2_EDITING, V2_SESSION } from './kivo-v2';

/** As the V2, without on-board macros (and without profiles: the store offers no switch). */
export const V2_SE_SESSION: SessionOptions = {
  ...V2_SESSION,
  record: { ...V2_SESSION.record, macros: false },
};

export const useKivoV2SeGen2Store = defineStore('kivo-v2-se-gen2', () => {
  const devices = useDevicesStore();
  // The app's router, when the store is created inside an app that has one (not in store-only tests).
  const router = hasInjectionContext() ? inject(routerKey, null) : null;
  const core = createSessionCore({
    products: ['v2-se-gen2'],
    options: V2_SE_SESSION,
    openTimeoutMs: 10000,
    openTimeoutText: () => tr('session.openTimeout10s'),
    ops: {
      ping: (hid, h) => hid.PingKivoV2SeGen2Async(h),
      getConfig: (hid, h) => hid.GetKivoV2SeGen2ConfigAsync(h),
      saveConfig: (hid, h) => hid.SaveKivoV2SeGen2ConfigAsync(h),
      setEnabled: (hid, h, on) => hid.SetKivoV2SeGen2DeviceEnabledAsync(h, on),
      rebind: (hid, h) => hid.RebindKivoV2SeGen2KeyboardAsync(h),
      clearConfig: (hid, h) => hid.ClearKivoV2SeGen2ConfigAsync(h),
    },
  });

  const editing = createConfigEditing(
    core,
    {
      saveConfig: (hid, h) => hid.SaveKivoV2SeGen2ConfigAsync(h),
      setConfig: (hid, h, json) => hid.SetKivoV2SeGen2ConfigAsync(h, json),
      getDebug: (hid, h, ms) => hid.GetKivoV2SeGen2DebugAsync(h, ms),
      clearConfig: (hid, h) => hid.ClearKivoV2SeGen2ConfigAsync(h),
      isConfigSaved: (hid, h) => hid.IsKivoV2SeGen2ConfigSavedAsync(h),
      restoreConfig: (hid, h) => hid.RestoreKivoV2SeGen2ConfigAsync(h),
    },
    V2_EDITING,
  );

  const tools = createDeviceTools(
    core,
    {
      getHallStatus: (hid, h) => callHid(hid, 'GetKivoV2SeGen2HallStatusAsync', h),
      getDebug: (hid, h, ms) => hid.GetKivoV2SeGen2DebugAsync(h, ms),
      calibrate: (hid, h, keys) => callHid(hid, 'CalibrateKivoV2SeGen2KeysAsync', h, keys),
      setMiddlePoint: (hid, h, keys) => callHid(hid, 'SetKivoV2SeGen2MiddlePointAsync', h, keys),
      resetMiddlePoint: (hid, h, v, keys) => callHid(hid, 'ResetKivoV2SeGen2MiddlePointAsync', h, v, keys),
      flushAutoCalibration: (hid, h) => callHid(hid, 'FlushKivoV2SeGen2AutoCalibrationAsync', h),
      allKeys: '[]',
    },
    { hallPollMs: 250, refreshConfig: (id) => editing.refreshConfig(id) },
  );

  const firmware = createFirmwareOps(core, {
    family: 'KivoV2SeGen2',
    doneKey: 'firmware.progress.doneV2',
    requireHalvikBl: true,
    backupSource: activeBackupSource(core, () => editing.workingConfig.value),
  });

  core.startAutoConnect({
    forgetsIdle: false,
    // The first connection made while the user is still on the home view opens that device, when it
    // is the only one: with several, the home view is where the user chooses.
    onConnected: (id) => {
      const device = devices.findByStableId(id);
      if (!router || !device || router.currentRoute.value.path !== '/' || devices.autoConnectConsumed) return;
      if (devices.uniqueDevices.length !== 1) return;
      devices.consumeAutoConnect();
      void router.push(routeForTarget(device.target));
    },
  });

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

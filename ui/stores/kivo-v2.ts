import { defineStore } from 'pinia';
import { createSessionCore } from './session-core';

export const KIVO_V2_PID = 0xf004;

export const useKivoV2Store = defineStore('kivo-v2', () => {
  const core = createSessionCore({
    flavour: 'v2',
    openTimeoutMs: 11000,
    matches: (d) => d.raw.productId === KIVO_V2_PID,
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
  core.startAutoConnect({ forgetsIdle: false });

  return {
    ...core,
    lastPing: core.activeField('lastPing'),
    lastConfig: core.activeField('lastConfig'),
    isDirty: core.activeField('isDirty'),
    isSaving: core.activeField('isSaving'),
    selectedKeys: core.activeField('selectedKeys'),
    commandError: core.activeField('commandError'),
  };
});

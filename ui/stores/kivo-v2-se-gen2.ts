import { defineStore } from 'pinia';
import { routeForTarget } from '../services/products';
import { tr } from '../shell/i18n';
import { appRouter } from '../shell/navigation';
import { createSessionCore } from './session-core';
import { useDevicesStore } from './devices';

export const KIVO_V2_SE_PIDS = [0xf008, 0xf006];

export const useKivoV2SeGen2Store = defineStore('kivo-v2-se-gen2', () => {
  const devices = useDevicesStore();
  const core = createSessionCore({
    flavour: 'v2se',
    openTimeoutMs: 10000,
    openTimeoutText: () => tr('session.openTimeout10s'),
    matches: (d) => KIVO_V2_SE_PIDS.includes(d.raw.productId),
    ops: {
      ping: (hid, h) => hid.PingKivoV2SeGen2Async(h),
      getConfig: (hid, h) => hid.GetKivoV2SeGen2ConfigAsync(h),
      saveConfig: (hid, h) => hid.SaveKivoV2SeGen2ConfigAsync(h),
      setEnabled: (hid, h, on) => hid.SetKivoV2SeGen2DeviceEnabledAsync(h, on),
      rebind: (hid, h) => hid.RebindKivoV2SeGen2KeyboardAsync(h),
      clearConfig: (hid, h) => hid.ClearKivoV2SeGen2ConfigAsync(h),
    },
  });

  core.startAutoConnect({
    forgetsIdle: false,
    // The first connection made while the user is still on the home view opens that device, when it
    // is the only one: with several, the home view is where the user chooses.
    onConnected: (id) => {
      const router = appRouter();
      const device = devices.findByStableId(id);
      if (!router || !device || router.currentRoute.value.path !== '/' || devices.autoConnectConsumed) return;
      if (devices.uniqueDevices.length !== 1) return;
      devices.consumeAutoConnect();
      void router.push(routeForTarget(device.target));
    },
  });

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

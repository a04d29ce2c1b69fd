import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { bridgeChoice } from '../bridge/select';
import { errorText, type HidDeviceRecord } from '../bridge/types';
import { sleep } from '../services/device-errors';
import { classifyDevice, type DetectedDevice } from '../services/products';
import { useToastStore } from '../services/toast';
import { tr } from '../i18n';
import { mark, useDeviceRuntimeStore } from './device-runtime';

export const HOTPLUG_SERIES_MS = [450, 700, 900, 900, 1000, 1000, 1200, 1200, 1400, 1400, 1600, 1600];
export const REENUMERATION_SERIES_MS = [700, 900, 900, 1000, 1000, 1200, 1200, 1400, 1400, 1600, 1600];
export const HOTPLUG_DEBOUNCE_MS = 60;

function parseRecords(json: string): HidDeviceRecord[] {
  const parsed: unknown = JSON.parse(json || '[]');
  return Array.isArray(parsed) ? (parsed as HidDeviceRecord[]) : [];
}

export const useDevicesStore = defineStore('devices', () => {
  const runtime = useDeviceRuntimeStore();
  const toasts = useToastStore();

  const records = ref<HidDeviceRecord[]>([]);
  // Classified on read so that names and subtitles follow the interface language.
  const devices = computed<DetectedDevice[]>(() =>
    records.value.map((r) => classifyDevice(r, tr)).filter((d): d is DetectedDevice => d !== null),
  );
  const uniqueDevices = computed<DetectedDevice[]>(() => {
    const seen = new Set<string>();
    return devices.value.filter((d) => (seen.has(d.raw.stableId) ? false : (seen.add(d.raw.stableId), true)));
  });
  const refreshing = ref(false);
  const autoConnectConsumed = ref(false);
  const lastError = ref<string | null>(null);
  const listingCount = ref(0);

  let running: Promise<void> | null = null;
  let again = false;

  async function listOnce(): Promise<void> {
    const hid = runtime.hid;
    if (!hid) return;
    listingCount.value++;
    try {
      records.value = parseRecords(await hid.ListDevicesAsync());
      lastError.value = null;
      mark(records.value.length ? 'veltrix:listed-some' : 'veltrix:listed-none');
    } catch (e) {
      // The previous list stays; a failed listing says nothing about which devices left.
      lastError.value = errorText(e);
    }
  }

  /** One listing at a time; requests arriving meanwhile fold into one more pass. */
  function refresh(): Promise<void> {
    if (!runtime.isReady || !runtime.hid) return Promise.resolve();
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      refreshing.value = true;
      try {
        do {
          again = false;
          await listOnce();
        } while (again);
      } finally {
        refreshing.value = false;
        running = null;
      }
    })();
    return running;
  }

  async function refreshUntilFound(tries = 5, gapMs = 400): Promise<boolean> {
    for (let i = 0; i < tries; i++) {
      await refresh();
      if (uniqueDevices.value.length > 0) return true;
      if (i < tries - 1) await sleep(gapMs);
    }
    return false;
  }

  function findByStableId(id: string): DetectedDevice | undefined {
    return uniqueDevices.value.find((d) => d.raw.stableId === id);
  }

  function removeByStableId(id: string): void {
    records.value = records.value.filter((r) => r.stableId !== id);
  }

  // A newer polling series makes older ones stop at their next step.
  let seriesGeneration = 0;

  async function pollUntilNewDevice(delays: number[]): Promise<boolean> {
    const gen = ++seriesGeneration;
    const before = new Set(records.value.map((r) => r.stableId));
    for (const ms of delays) {
      await sleep(ms);
      if (gen !== seriesGeneration) return false;
      await refresh();
      if (gen !== seriesGeneration) return false;
      if (records.value.some((r) => !before.has(r.stableId))) return true;
    }
    return false;
  }

  // Devices expected back after re-enumeration; views wait for them instead of moving on.
  const awaitingReturn = ref<string[]>([]);

  /** After a command that makes the device drop off USB and come back. */
  async function reconnectAfterReenumeration(id: string): Promise<boolean> {
    removeByStableId(id);
    awaitingReturn.value = [...awaitingReturn.value.filter((x) => x !== id), id];
    try {
      return await pollUntilNewDevice(REENUMERATION_SERIES_MS);
    } finally {
      awaitingReturn.value = awaitingReturn.value.filter((x) => x !== id);
    }
  }

  /** Refreshes at each of the given times from now. */
  function refreshAt(delays: number[]): void {
    for (const ms of delays) setTimeout(() => void refresh(), ms);
  }

  async function requestDevice(): Promise<boolean> {
    await runtime.ensureLoaded();
    const hid = runtime.hid;
    if (!hid) return false;
    try {
      const picked = await hid.RequestDeviceAsync('[]');
      if (!picked) return false;
      await refresh();
      return true;
    } catch (e) {
      toasts.error(tr('devices.requestFailed'), { detail: errorText(e) });
      return false;
    }
  }

  let debounce: ReturnType<typeof setTimeout> | null = null;
  let hotplugStarted = false;

  function onDeviceChange(_json: string, added: boolean): void {
    if (debounce !== null) clearTimeout(debounce);
    debounce = setTimeout(() => {
      debounce = null;
      void refresh();
    }, HOTPLUG_DEBOUNCE_MS);
    if (added) void pollUntilNewDevice(HOTPLUG_SERIES_MS);
  }

  function startHotplugListener(): void {
    const { bridge } = bridgeChoice();
    if (!bridge || hotplugStarted) return;
    hotplugStarted = true;
    bridge.start_hid_device_change_listener(onDeviceChange);
  }

  function consumeAutoConnect(): boolean {
    if (autoConnectConsumed.value) return false;
    autoConnectConsumed.value = true;
    return true;
  }

  return {
    records,
    devices,
    uniqueDevices,
    refreshing,
    autoConnectConsumed,
    lastError,
    listingCount,
    awaitingReturn,
    refresh,
    refreshUntilFound,
    findByStableId,
    removeByStableId,
    reconnectAfterReenumeration,
    refreshAt,
    requestDevice,
    startHotplugListener,
    consumeAutoConnect,
  };
});

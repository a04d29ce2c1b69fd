import { defineStore } from 'pinia';
import { computed, markRaw, ref, shallowRef } from 'vue';
import { CommandQueue } from '../bridge/command-queue';
import { deviceRuntimeLoader, type DeviceRuntime } from '../bridge/device-runtime';
import { bridgeChoice } from '../bridge/select';
import { errorText } from '../bridge/types';
import { useToastStore } from '../services/toast';
import { tr } from '../i18n';

/**
 * Start-up milestones, readable with performance.getEntriesByType('mark'); the built page also
 * logs them, so a benchmark can time the app without WebDriver (VELTRIX_PAGE_CONSOLE=1).
 */
export function mark(name: string): void {
  try {
    performance.mark(name);
    if (import.meta.env.PROD) console.info(`veltrix mark ${name}`);
  } catch {
    // Timing is only informative.
  }
}

export type RuntimeStatus = 'idle' | 'loading' | 'ready' | 'error';

export const useDeviceRuntimeStore = defineStore('device-runtime', () => {
  const status = ref<RuntimeStatus>('idle');
  const error = ref<string | null>(null);
  const exports = shallowRef<DeviceRuntime | null>(null);
  let loading: Promise<void> | null = null;

  const toasts = useToastStore();
  const queue = new CommandQueue({
    onStuck: (cmd, sec) =>
      toasts.error(tr('toast.deviceNotResponding'), { detail: tr('toast.deviceNotRespondingDetail', { cmd, sec }) }),
    onRecovered: (id) => toasts.dismiss(id),
    measured: /^(Get|Set|Save)Kivo\w+ConfigAsync$/,
  });

  async function load(): Promise<void> {
    mark('veltrix:runtime-loading');
    status.value = 'loading';
    error.value = null;
    const { bridge } = bridgeChoice();
    if (!bridge) {
      status.value = 'error';
      error.value = tr('banner.noWebHid');
      return;
    }
    try {
      const runtime = await deviceRuntimeLoader()(bridge);
      exports.value = markRaw(queue.wrap(runtime));
      try {
        await runtime.RuntimeExports.Ping();
      } catch {
        // The probe only wakes the runtime; an answer is not required.
      }
      status.value = 'ready';
      mark('veltrix:runtime-ready');
    } catch (e) {
      status.value = 'error';
      error.value = errorText(e);
    }
  }

  /** Loads once per page life; concurrent callers share the one load. */
  function ensureLoaded(): Promise<void> {
    loading ??= load();
    return loading;
  }

  return {
    status,
    error,
    exports,
    hid: computed(() => exports.value?.HidExports ?? null),
    ensureLoaded,
    isReady: computed(() => status.value === 'ready'),
    isLoading: computed(() => status.value === 'loading'),
    isError: computed(() => status.value === 'error'),
  };
});

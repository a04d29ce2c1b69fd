// The page as main.ts starts it, mounted over the simulator that freshApp wired.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, vi } from 'vitest';
import { createMemoryHistory } from 'vue-router';
import { appI18n } from '../i18n';
import App from '../shell/App.vue';
import { makeRouter } from '../shell/router';
import { setSaveTextFile } from '../services/save-file';
import type { DeviceSimulator } from './fake-device-runtime';
import { currentTestPinia, freshApp } from './setup';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useKivoV2SeGen2Store } from '../stores/kivo-v2-se-gen2';
import { useKivoV2Store } from '../stores/kivo-v2';
import { useProductV3Store } from '../stores/product-v3';

let mounted: VueWrapper | null = null;

/** Runs fake timers for `ms` and lets the promises they released settle. */
export async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await flushPromises();
}

/** Mounts the app at `path` and gives its first listing `settleMs` to connect. */
export async function openApp(path: string, settleMs: number) {
  const router = makeRouter(createMemoryHistory());
  const pinia = currentTestPinia();
  await router.push(path);
  mounted = mount(App, { global: { plugins: [pinia, router, appI18n()] }, attachTo: document.body });
  useProductV3Store();
  useKivoV2Store();
  useKivoV2SeGen2Store();
  await useDeviceRuntimeStore().ensureLoaded();
  void useDevicesStore().refreshUntilFound();
  await advance(settleMs);
  return { router, w: mounted };
}

export function closeApp() {
  mounted?.unmount();
  mounted = null;
}

/**
 * Per test: fake timers, a fresh simulated bus (handed to `take`) and a focused window; after it,
 * the app unmounted and every fake and seam restored.
 */
export function mountedAppPerTest(take: (sim: DeviceSimulator) => void) {
  beforeEach(() => {
    vi.useFakeTimers();
    take(freshApp());
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  });
  afterEach(() => {
    closeApp();
    setSaveTextFile(null);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
}

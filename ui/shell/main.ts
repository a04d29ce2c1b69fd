import { createPinia } from 'pinia';
import { createApp } from 'vue';
import { setDefaultDeviceRuntimeLoader } from '../bridge/device-runtime';
import { bridgeChoice } from '../bridge/select';
import { loadBundledDeviceRuntime } from '../device/load-module';
import { createHostWindow } from '../services/host-window';
import { useAdcBridgeStore } from '../integrations/adc-bridge';
import { useV3LedStreamStore } from '../lighting/stores';
import { startScreenStores } from '../screen/start';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useKivoV2SeGen2Store } from '../stores/kivo-v2-se-gen2';
import { useKivoV2Store } from '../stores/kivo-v2';
import { useProductV3Store } from '../stores/product-v3';
import { useSettingsStore } from '../stores/settings';
import { useWindowCloseStore } from '../stores/window-close';
import App from './App.vue';
import { appI18n, setAppLocale } from '../i18n';
import { makeRouter } from './router';
import { applyTheme } from './theme';

// The page loads the device layer bundled with it; tests inject their own.
setDefaultDeviceRuntimeLoader(loadBundledDeviceRuntime);

const pinia = createPinia();
const router = makeRouter();
// Installed before any store exists: stores that navigate inject the router from the app.
const app = createApp(App).use(pinia).use(router).use(appI18n());

// Language and theme are in place before the first render.
const settings = useSettingsStore(pinia);
setAppLocale(settings.locale);
applyTheme(settings.theme);

app.mount('#app');

async function startDevices(): Promise<void> {
  const choice = bridgeChoice();
  // The close handler's subscription need not hold up the device runtime.
  if (choice.ipc) void useWindowCloseStore(pinia).register(createHostWindow(choice.ipc));
  const runtime = useDeviceRuntimeStore(pinia);
  // The model stores connect what the list shows as soon as the runtime is ready.
  useProductV3Store(pinia);
  useKivoV2Store(pinia);
  useKivoV2SeGen2Store(pinia);
  // Auto-stream watches for its keypads from the start, not from the first visit to the view.
  useV3LedStreamStore(pinia);
  startScreenStores(pinia);
  // The key bridge answers outside programs for the page's life when its setting is on.
  useAdcBridgeStore(pinia).start();
  await runtime.ensureLoaded();
  if (!runtime.isReady) return;
  const devices = useDevicesStore(pinia);
  devices.startHotplugListener();
  await devices.refreshUntilFound();
}

void startDevices();

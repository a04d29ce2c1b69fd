// Wires a fresh simulator, bridge choice and Pinia for one test.
import { createPinia, setActivePinia } from 'pinia';
import { setDeviceRuntimeLoader } from '../bridge/device-runtime';
import { setBridgeChoice } from '../bridge/select';
import { setAppLocale } from '../i18n';
import { SETTINGS_KEY } from '../stores/settings';
import { DeviceSimulator } from './fake-device-runtime';

export function freshApp(sim = new DeviceSimulator()): DeviceSimulator {
  localStorage.clear();
  // Tests read the reference (Chinese) texts unless they switch language themselves.
  localStorage.setItem(SETTINGS_KEY, JSON.stringify({ locale: 'zh-CN' }));
  setActivePinia(createPinia());
  setAppLocale('zh-CN');
  setBridgeChoice({ kind: 'desktop', bridge: sim.bridge(), ipc: null });
  setDeviceRuntimeLoader(() => Promise.resolve(sim.runtime()));
  return sim;
}

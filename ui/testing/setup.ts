// Wires a fresh simulator, bridge choice and Pinia for one test.
import { createPinia, setActivePinia, type Pinia } from 'pinia';
import { setDeviceRuntimeLoader } from '../bridge/device-runtime';
import { setBridgeChoice } from '../bridge/select';
import { setAppLocale } from '../i18n';
import { SETTINGS_KEY } from '../stores/settings';
import { DeviceSimulator } from './fake-device-runtime';

let testPinia: Pinia | null = null;

/**
 * The Pinia of the running test. Not `getActivePinia()`: a promise left over from an earlier test
 * that touches one of its stores makes that test's Pinia the active one again.
 */
export function currentTestPinia(): Pinia {
  if (!testPinia) throw new Error('no pinia: call freshApp first');
  setActivePinia(testPinia);
  return testPinia;
}

export function freshApp(sim = new DeviceSimulator()): DeviceSimulator {
  localStorage.clear();
  // Tests read the reference (Chinese) texts unless they switch language themselves.
  localStorage.setItem(SETTINGS_KEY, JSON.stringify({ locale: 'zh-CN' }));
  testPinia = createPinia();
  setActivePinia(testPinia);
  setAppLocale('zh-CN');
  setBridgeChoice({ kind: 'desktop', bridge: sim.bridge(), ipc: null });
  setDeviceRuntimeLoader(() => Promise.resolve(sim.runtime()));
  return sim;
}

// Wires a fresh simulator, bridge choice and Pinia for one test.
import { createPinia, setActivePinia } from 'pinia';
import { setDeviceRuntimeLoader } from '../bridge/device-runtime';
import { setBridgeChoice } from '../bridge/select';
import { setAppLocale } from '../shell/i18n';
import { DeviceSimulator } from './fake-device-runtime';

export function freshApp(sim = new DeviceSimulator()): DeviceSimulator {
  localStorage.clear();
  setActivePinia(createPinia());
  setAppLocale('zh-CN');
  setBridgeChoice({ kind: 'desktop', bridge: sim.bridge(), ipc: null });
  setDeviceRuntimeLoader(() => Promise.resolve(sim.runtime()));
  return sim;
}

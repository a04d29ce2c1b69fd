// Development preview: the real page over simulated keypads, for looking at the shell in a browser
// without the host (`npm run dev`, then open /testing/preview.html?devices=v3,orlo,v2,v2se).
import { setDeviceRuntimeLoader } from '../bridge/device-runtime';
import { setBridgeChoice } from '../bridge/select';
import type { HostIpc } from '../bridge/types';
import { SETTINGS_KEY } from '../stores/settings';
import { DeviceSimulator, record } from './fake-device-runtime';

const params = new URLSearchParams(location.search);
const wanted = (params.get('devices') ?? 'v3').split(',').filter(Boolean);
const sim = new DeviceSimulator();
const PIDS: Record<string, number> = {
  v3: 0xf00c,
  orlo: 0xf00a,
  v2: 0xf004,
  v2se: 0xf008,
  v2se1: 0xf006,
  bl: 0xf00b,
  legacy: 0xfb02,
};
// Keys with travel settings as each model reports them (the V2 SE Gen 2 with its three side keys).
const KEYS: Record<string, number> = { v3: 7, orlo: 64, v2: 4, v2se: 6, v2se1: 4 };
const LAYERS: Record<string, number> = { v2se: 1, v2se1: 1, v2: 2 };
wanted.forEach((name, i) => {
  const pid = PIDS[name];
  if (pid !== undefined)
    sim.add(record(pid, `SIM${i}`), {
      firmwareVersion: params.get('fw') ?? '1.2.0',
      keyCount: KEYS[name] ?? 7,
      layerCount: LAYERS[name] ?? 4,
    });
});

// A window that only logs what the host would do.
const listeners = new Map<string, ((p: unknown) => void)[]>();
const ipc: HostIpc | null = params.has('desktop')
  ? {
      invoke: (cmd) => {
        console.info('[preview host]', cmd);
        // `denied` shows the home view's permission notice.
        if (cmd === 'hid_access_check' && params.has('denied'))
          return Promise.resolve({
            denied: [{ node: '/dev/hidraw3', vendorId: 0x5d3e, productId: 0xf00c }],
            rule: '/etc/udev/rules.d/70-veltrix.rules',
            ruleInstalled: params.get('denied') === 'installed',
            ruleText: 'KERNEL=="hidraw*", ATTRS{idVendor}=="5d3e", MODE="0660", TAG+="uaccess"\n',
          } as never);
        return Promise.resolve(false as never);
      },
      listen: (event, cb) => void listeners.set(event, [...(listeners.get(event) ?? []), cb]),
      unlisten: () => undefined,
    }
  : null;
(window as unknown as { previewClose: () => void }).previewClose = () =>
  (listeners.get('close-requested') ?? []).forEach((cb) => cb(null));

// `advanced` shows the advanced options from the start; `theme=dark` and `lang=en` fix the look.
const previewSettings: Record<string, unknown> = {};
if (params.has('advanced')) previewSettings.showAdvancedOptions = true;
if (params.get('theme')) previewSettings.theme = params.get('theme');
if (params.get('lang')) previewSettings.locale = params.get('lang');
localStorage.setItem(SETTINGS_KEY, JSON.stringify(previewSettings));

setBridgeChoice({ kind: ipc ? 'desktop' : 'webhid', bridge: sim.bridge(), ipc });
// `real` keeps the bundled device layer (it then reaches the simulated list through the bridge).
if (!params.has('real')) setDeviceRuntimeLoader(() => Promise.resolve(sim.runtime()));
(window as unknown as { sim: DeviceSimulator }).sim = sim;

await import('../shell/main');

// `select` clicks "select all" once the performance view shows, for looking at the enabled cards.
if (params.has('select')) {
  const timer = setInterval(() => {
    const button = document.querySelector<HTMLButtonElement>('[data-testid=select-all]');
    if (!button) return;
    clearInterval(timer);
    button.click();
  }, 100);
}

// `view=calibration` (or any sub-route) follows the sidebar to that view once the model is open.
const view = params.get('view');
if (view) {
  const timer = setInterval(() => {
    const m = /^#\/([^/]+)\/([^/]+)\/performance/.exec(location.hash);
    if (!m) return;
    clearInterval(timer);
    location.hash = `#/${m[1]}/${m[2]}/${view}`;
  }, 100);
}

// Development preview: the real page over simulated keypads, for looking at the shell in a browser
// without the host (`npm run dev`, then open /testing/preview.html?devices=v3,orlo,v2,v2se).
import { setDeviceRuntimeLoader } from '../bridge/device-runtime';
import { setBridgeChoice } from '../bridge/select';
import type { HostIpc } from '../bridge/types';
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
wanted.forEach((name, i) => {
  const pid = PIDS[name];
  if (pid !== undefined) sim.add(record(pid, `SIM${i}`), { firmwareVersion: params.get('fw') ?? '1.2.0' });
});

// A window that only logs what the host would do.
const listeners = new Map<string, ((p: unknown) => void)[]>();
const ipc: HostIpc | null = params.has('desktop')
  ? {
      invoke: (cmd) => {
        console.info('[preview host]', cmd);
        return Promise.resolve(false as never);
      },
      listen: (event, cb) => void listeners.set(event, [...(listeners.get(event) ?? []), cb]),
      unlisten: () => undefined,
    }
  : null;
(window as unknown as { previewClose: () => void }).previewClose = () =>
  (listeners.get('close-requested') ?? []).forEach((cb) => cb(null));

setBridgeChoice({ kind: ipc ? 'desktop' : 'webhid', bridge: sim.bridge(), ipc });
// `real` keeps the bundled device layer (it then reaches the simulated list through the bridge).
if (!params.has('real')) setDeviceRuntimeLoader(() => Promise.resolve(sim.runtime()));
(window as unknown as { sim: DeviceSimulator }).sim = sim;

await import('../shell/main');

// The bridge over the page's own model stores and the simulated keypads behind the device API.
import { describe, expect, it } from 'vitest';
import { advance, mountedAppPerTest, openApp } from '../testing/app-harness';
import { record, type DeviceSimulator } from '../testing/fake-device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useKivoV2Store } from '../stores/kivo-v2';
import { useProductV3Store } from '../stores/product-v3';
import { AdcResponder } from './adc-responder';
import { modelProviders } from './adc-bridge';

let sim: DeviceSimulator;
mountedAppPerTest((s) => (sim = s));

const V3 = 'VID_5D3E&PID_F00C&SN_A';
const V2 = 'VID_5D3E&PID_F004&SN_B';

async function answer(r: AdcResponder, msg: string): Promise<unknown> {
  const out = r.answer(msg);
  await advance(200);
  return out;
}

describe('bridge over the model stores', () => {
  it('lists the connected keypads and reads frames through the shared debug poller', async () => {
    const v3 = sim.add(record(0xf00c, 'A'));
    const v2 = sim.add(record(0xf004, 'B'), { keyCount: 4 });
    await openApp('/', 3000);
    // Each model store serves the device its views last showed.
    useProductV3Store().activeStableId = V3;
    useKivoV2Store().activeStableId = V2;
    const r = new AdcResponder(modelProviders());
    expect(await answer(r, '{"cmd":"list"}')).toEqual({
      devices: [
        { id: V3, product: 'v3', label: 'Kivo V3' },
        { id: V2, product: 'v2', label: 'Kivo V2' },
      ],
      selected: null,
    });

    // Both families report travel in half percent.
    v3.travel = [128, 0, 200];
    v2.travel = [200, 101];
    const before = sim.calls.filter((c) => c === 'GetKivoV3DebugAsync').length;
    expect(await answer(r, '')).toMatchObject({
      product: 'v3',
      keys: [
        { adc: 2000, pct: 64, pressed: true },
        { adc: 2000, pct: 0, pressed: false },
        { adc: 2000, pct: 100, pressed: true },
        ...Array(4).fill({ adc: 2000, pct: 0, pressed: false }),
      ],
    });
    expect(sim.calls.filter((c) => c === 'GetKivoV3DebugAsync').length).toBe(before + 1);
    // The read fed the store's own snapshot too: one poller for every reader.
    expect(useProductV3Store().debugSnapshot?.hallKeys?.[0]?.pressPercentage).toBe(128);

    await answer(r, JSON.stringify({ cmd: 'select', id: V2 }));
    const frame = (await answer(r, '')) as { product: string; keys: { pct: number }[] };
    expect(frame.product).toBe('v2');
    expect(frame.keys.map((k) => k.pct)).toEqual([100, 51, 0, 0]);

    // Unplugged: not listed, and frames fall back to the V3.
    sim.unplug(V2);
    void useDevicesStore().refresh();
    await advance(1000);
    expect(await answer(r, '{"cmd":"list"}')).toMatchObject({ devices: [{ id: V3 }] });
    expect(await answer(r, '')).toMatchObject({ product: 'v3' });
  });
});

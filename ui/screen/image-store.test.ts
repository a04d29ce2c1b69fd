import { describe, expect, it } from 'vitest';
import { setDeviceRuntimeLoader } from '../bridge/device-runtime';
import { advance, mountedAppPerTest, openApp } from '../testing/app-harness';
import { record, type DeviceSimulator } from '../testing/fake-device-runtime';
import { useProductV3Store } from '../stores/product-v3';
import {
  parseUploadProgress,
  PREFETCH_AFTER_CONNECT_MS,
  PREFETCH_ON_VIEW_MS,
  useScreenImageStore,
} from './image-store';

let sim: DeviceSimulator;
/** Image operations the fake keypad answers; `failInfo` makes the next information reads fail. */
let image: { infoReads: number; downloads: number; failInfo: number };

mountedAppPerTest((s) => {
  sim = s;
  image = { infoReads: 0, downloads: 0, failInfo: 0 };
  setDeviceRuntimeLoader(() => {
    const rt = sim.runtime();
    Object.assign(rt.HidExports, {
      GetKivoV3ImageInfoAsync: () => {
        image.infoReads++;
        if (image.failInfo > 0) {
          image.failInfo--;
          return Promise.reject(new Error('timeout'));
        }
        return Promise.resolve(JSON.stringify({ valid: true, size: 3 }));
      },
      DownloadKivoV3ImageAsync: () => {
        image.downloads++;
        return Promise.resolve(btoa('\xff\xd8\xff'));
      },
    });
    return Promise.resolve(rt);
  });
});

describe('stored LCD picture prefetch', () => {
  it('fetches the picture 200 ms after a V3 connects, once', async () => {
    sim.add(record(0xf00c, 'A'));
    useScreenImageStore();
    await openApp('/', 100);
    const id = sim.devices[0]?.record.stableId ?? '';
    expect(useProductV3Store().get(id)?.state).toBe('connected');
    const before = image.infoReads;
    await advance(PREFETCH_AFTER_CONNECT_MS + 200);
    expect(image.infoReads).toBe(before + 1);
    expect(image.downloads).toBe(1);
    expect([...(useProductV3Store().get(id)?.cachedImageBytes ?? [])]).toEqual([0xff, 0xd8, 0xff]);
    await advance(3000);
    expect(image.infoReads).toBe(before + 1);
  });

  it('tries again 1200 ms into the V3 views when the connect prefetch failed', async () => {
    sim.add(record(0xf00c, 'A'));
    image.failInfo = 1;
    useScreenImageStore();
    const id = sim.devices[0]?.record.stableId ?? '';
    await openApp(`/v3/${encodeURIComponent(id)}/performance`, 100);
    await advance(PREFETCH_AFTER_CONNECT_MS + 100);
    expect(image.downloads).toBe(0);
    await advance(PREFETCH_ON_VIEW_MS);
    expect(image.downloads).toBe(1);
    expect(useProductV3Store().get(id)?.cachedImageBytes?.length).toBe(3);
  });
});

describe('upload progress from the device layer', () => {
  // The device layer names its stages; the panel shows them by index. A name read as an index
  // dropped the progress line, "done" included.
  it.each([
    ['{"stage":"Preparing","sent":0,"total":5275}', { stage: 0, sent: 0, total: 5275 }],
    ['{"stage":"Uploading","sent":1016,"total":5275}', { stage: 1, sent: 1016, total: 5275 }],
    ['{"stage":"Finalizing","sent":5275,"total":5275}', { stage: 2, sent: 5275, total: 5275 }],
    ['{"stage":"Done","sent":5275,"total":5275}', { stage: 3, sent: 5275, total: 5275 }],
    ['{"stage":3,"sent":1,"total":1}', { stage: 3, sent: 1, total: 1 }],
    ['{"stage":"Sleeping","sent":1,"total":1}', null],
    ['null', null],
  ])('%s', (text, expected) => {
    expect(parseUploadProgress(text)).toEqual(expected);
  });
});

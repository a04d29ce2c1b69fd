import { describe, expect, it } from 'vitest';
import type { HidDeviceRecord } from '../bridge/types';
import {
  LEGACY_BL_WAIT_MS,
  LegacyError,
  describeLegacyCandidates,
  pickLegacyBootloader,
  runLegacyUpgrade,
  type LegacyDeps,
  type LegacyRun,
} from './legacy-flow';

const dev = (productId: number, serialNumber: string): HidDeviceRecord => ({
  vendorId: 0x5d3e,
  productId,
  productName: '',
  serialNumber,
  stableId: `VID_5D3E&PID_${productId.toString(16).toUpperCase()}&SN_${serialNumber}`,
  maxInputReportLength: 65,
  maxOutputReportLength: 65,
});

/** An image of the test-image builder's layout: vector table, then a model block at 0x100. */
function image(pid: number, name: string, size = 8192): Uint8Array {
  const b = new Uint8Array(size).fill(0x22);
  b.set([0x00, 0x50, 0x00, 0x20, 0x01, 0x82, 0x00, 0x08]);
  b.set([0x50, 0x52, 0x49, 0x44, pid & 0xff, pid >> 8, ~pid & 0xff, (~pid >> 8) & 0xff], 0x100);
  b.set(new TextEncoder().encode(name), 0x108);
  return b;
}

describe('pickLegacyBootloader', () => {
  const orloBl = dev(0xfa00, 'A-FB01');
  const v3Bl = dev(0xfa00, 'B-FB02');
  const plainBl = dev(0xfa00, 'NOSERIAL');
  const v2Old = dev(0xfe08, 'C');
  it.each([
    ['the V3 bootloader among others', [orloBl, v3Bl], 'kivo-v3', v3Bl],
    ['the only bootloader, named for this model', [v3Bl], 'kivo-v3', v3Bl],
    ['the only bootloader, naming no model', [plainBl], 'kivo-v3', plainBl],
    ['never the only bootloader when it names another model', [orloBl], 'kivo-v3', null],
    ['not one of two unnamed bootloaders', [plainBl, dev(0xfa00, 'X')], 'orlo', null],
    ['the old V2 bootloader at once for the V2', [plainBl, v2Old], 'kivo-v2', v2Old],
    ['not the old V2 bootloader for a V3', [v2Old], 'kivo-v3', null],
    ['nothing listed', [], 'orlo', null],
  ] as const)('%s', (_name, list, product, want) => {
    expect(pickLegacyBootloader(list, product)).toBe(want);
  });

  it('names the listed candidates for the time-out message', () => {
    expect(describeLegacyCandidates([orloBl, dev(0xf00c, 'Z'), dev(0xfe08, '')])).toBe(
      '0xFA00 (A-FB01), 0xFE08 (no-sn)',
    );
    expect(describeLegacyCandidates([dev(0xf00c, 'Z')])).toBeNull();
  });
});

/** The device layer and the list as the flow sees them, with a clock that the waits advance. */
function fakeDevice(lists: HidDeviceRecord[][]) {
  const calls: string[] = [];
  let clock = 0;
  let listIndex = 0;
  const deps: LegacyDeps = {
    call: (name) => {
      calls.push(name);
      return Promise.resolve(name === 'OpenSessionAsync' ? 7 : null);
    },
    listDevices: () => {
      const list = lists[Math.min(listIndex++, lists.length - 1)] ?? [];
      return Promise.resolve(list);
    },
    sleep: (ms, signal) => {
      clock += ms;
      return signal.aborted ? Promise.reject(new Error('aborted')) : Promise.resolve();
    },
    now: () => clock,
    onStage: (stage) => calls.push(`stage:${stage}`),
    encode: () => 'b64',
  };
  return { calls, deps, clock: () => clock };
}

const run = (over: Partial<LegacyRun>): LegacyRun => {
  const bytes = over.bytes ?? image(0xf00c, 'Kivo V3');
  return {
    mode: 'app',
    product: 'kivo-v3',
    stableId: 'VID_5D3E&PID_FB02&SN_OLD',
    bytes,
    isHex: false,
    binary: bytes,
    warningsAccepted: false,
    nameMissingAccepted: false,
    signal: new AbortController().signal,
    ...over,
  };
};

describe('runLegacyUpgrade', () => {
  it.each([
    ['an Orlo image for a V3', { bytes: image(0xf00a, 'Orlo') }, 'firmware.legacy.wrongModel'],
    ['a file of 4 bytes', { bytes: new Uint8Array(4) }, 'firmware.check.tooSmall'],
    ['warnings not acknowledged', { bytes: image(0xf00c, 'Kivo V3', 2048) }, 'firmware.legacy.needAck'],
    ['no model name and no consent', { bytes: image(0x0000, '').fill(0x22, 0x100) }, 'firmware.legacy.needAck'],
    ['an unknown product', { product: 'kivo-v9' }, 'firmware.legacy.unknownProduct'],
  ])('refuses %s before anything reaches the device', async (_name, over, key) => {
    const device = fakeDevice([[]]);
    const err = await runLegacyUpgrade(run(over), device.deps).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(LegacyError);
    expect((err as LegacyError).key).toBe(key);
    expect(device.calls).toEqual([]);
  });

  it('erases the old application, writes the V3 bootloader that appears, and returns the V3', async () => {
    const bl = dev(0xfa00, 'OLD-FB02');
    const v3 = dev(0xf00c, 'OLD-FB02');
    const device = fakeDevice([[], [dev(0xfa00, 'X-FB01')], [dev(0xfa00, 'X-FB01'), bl], [], [v3]]);
    const back = await runLegacyUpgrade(run({}), device.deps);
    expect(back).toBe(v3);
    expect(device.calls).toEqual([
      'stage:enter',
      'OpenSessionAsync',
      'EraseKivoV3FirmwareAsync',
      'CloseSessionAsync',
      'stage:wait',
      'stage:upload',
      'OpenSessionAsync',
      'UploadLegacyIapFirmwareAsync',
      'CloseSessionAsync',
      'stage:reboot',
      'stage:done',
    ]);
  });

  it('writes an old V2 bootloader with the HID IAP upload', async () => {
    const device = fakeDevice([[dev(0xfe08, 'V2')], [dev(0xf004, 'V2')]]);
    const bytes = image(0xf004, 'Kivo V2');
    await runLegacyUpgrade(
      run({ mode: 'bl', product: 'kivo-v2', stableId: dev(0xfe08, 'V2').stableId, bytes, binary: bytes }),
      device.deps,
    );
    expect(device.calls).toContain('UploadKivoV2IapFirmwareAsync');
    expect(device.calls).not.toContain('EraseKivoV2FirmwareAsync');
  });

  it('gives up after the one wait limit, naming it and what was listed', async () => {
    const device = fakeDevice([[dev(0xfa00, 'X-FB01')]]);
    const err = (await runLegacyUpgrade(run({}), device.deps).catch((e: unknown) => e)) as LegacyError;
    expect(err.key).toBe('firmware.legacy.waitTimeout');
    expect(err.params).toEqual({ s: LEGACY_BL_WAIT_MS / 1000, listed: '0xFA00 (X-FB01)' });
    expect(device.clock()).toBeGreaterThanOrEqual(LEGACY_BL_WAIT_MS);
    expect(device.clock()).toBeLessThan(LEGACY_BL_WAIT_MS + 3000 + 1000);
    expect(device.calls).not.toContain('UploadLegacyIapFirmwareAsync');
  });

  it('stops waiting when the view is left', async () => {
    const abort = new AbortController();
    const device = fakeDevice([[]]);
    const deps = { ...device.deps, onStage: (s: string) => s === 'wait' && abort.abort() };
    const err = (await runLegacyUpgrade(run({ signal: abort.signal }), deps).catch((e: unknown) => e)) as Error;
    expect(err instanceof LegacyError ? err.key : err.message).toMatch(/cancelled|aborted/);
    expect(device.calls).not.toContain('UploadLegacyIapFirmwareAsync');
  });
});

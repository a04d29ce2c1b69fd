import { describe, expect, it } from 'vitest';
import {
  checkBlModel,
  checkFirmwareImage,
  checkImageModel,
  expectedAppProductId,
  expectedBlProductId,
  findModelBlock,
  hexDataBytes,
  imageNamesModel,
} from './image-check';
import { blProgressPercent, parseBlProgress, progressPercent, progressText, type FirmwareProgress } from './progress';

function le32(b: Uint8Array, at: number, v: number): void {
  for (let i = 0; i < 4; i++) b[at + i] = (v >>> (8 * i)) & 0xff;
}

/** A Cortex-M style image: stack pointer, reset handler, then filler that names nothing. */
function armImage(size: number, sp: number, reset: number): Uint8Array {
  const b = new Uint8Array(size).fill(0x11);
  le32(b, 0, sp);
  le32(b, 4, reset);
  return b;
}

function modelBlock(pid: number, name: string, complement = ~pid & 0xffff): Uint8Array {
  const b = new Uint8Array(32);
  b.set([0x50, 0x52, 0x49, 0x44]);
  b[4] = pid & 0xff;
  b[5] = pid >> 8;
  b[6] = complement & 0xff;
  b[7] = complement >> 8;
  b.set(new TextEncoder().encode(name), 8);
  return b;
}

function withBlocks(size: number, ...blocks: [number, Uint8Array][]): Uint8Array {
  const img = armImage(size, 0x2000_5000, 0x0800_8201);
  for (const [at, block] of blocks) img.set(block, at);
  return img;
}

function hexRecord(type: number, offset: number, data: number[]): string {
  const rec = [data.length, offset >> 8, offset & 0xff, type, ...data];
  const sum = rec.reduce((a, v) => a + v, 0);
  rec.push(-sum & 0xff);
  return ':' + rec.map((v) => v.toString(16).toUpperCase().padStart(2, '0')).join('');
}

const keys = (list: { key: string }[]) => list.map((m) => m.key.replace('firmware.check.', ''));

describe('checkFirmwareImage', () => {
  it.each([
    // name, image, arch, errors, warnings
    ['fewer than 8 bytes', new Uint8Array(7), 'unknown', ['tooSmall'], []],
    ['a 3 KB file that is no image', new Uint8Array(3 * 1024).fill(0x41), 'unknown', [], ['unknownArch', 'small']],
    ['a RISC-V jump at byte 0', Uint8Array.from({ length: 8192 }, (_, i) => (i === 0 ? 0x6f : 0)), 'riscv', [], []],
    ['an application image', armImage(8192, 0x2000_5000, 0x0800_8201), 'arm', [], []],
    ['the Thumb bit on the first application address', armImage(8192, 0x2000_5000, 0x0800_8001), 'arm', [], []],
    [
      'a reset handler in the bootloader area',
      armImage(8192, 0x2000_5000, 0x0800_0201),
      'arm',
      [],
      ['resetOutside', 'looksLikeBl'],
    ],
    [
      'the Thumb bit just below the application area',
      armImage(8192, 0x2000_5000, 0x0800_7fff),
      'arm',
      [],
      ['resetOutside', 'looksLikeBl'],
    ],
    [
      'a reset handler past the application area',
      armImage(8192, 0x2000_5000, 0x0808_0001),
      'arm',
      [],
      ['resetOutside'],
    ],
    ['the last stack address in SRAM', armImage(8192, 0x2003_ffff, 0x0800_8201), 'arm', [], []],
    ['a stack pointer just past SRAM', armImage(8192, 0x2004_0000, 0x0800_8201), 'unknown', [], ['unknownArch']],
    ['more than 1 MB', armImage(1024 * 1024 + 1, 0x2000_5000, 0x0800_8201), 'arm', [], ['large']],
  ] as const)('%s', (_name, image, arch, errors, warnings) => {
    const r = checkFirmwareImage(image);
    expect(r.info.arch).toBe(arch);
    expect(r.info.sizeBytes).toBe(image.length);
    expect(keys(r.errors)).toEqual(errors);
    expect(keys(r.warnings)).toEqual(warnings);
  });

  it('reports the values the texts name: upper-case byte, address without the Thumb bit, one-decimal KB', () => {
    expect(checkFirmwareImage(new Uint8Array(3 * 1024).fill(0xab)).warnings).toEqual([
      { key: 'firmware.check.unknownArch', params: { b: 'AB' } },
      { key: 'firmware.check.small', params: { kb: '3.0' } },
    ]);
    const bl = checkFirmwareImage(armImage(4096, 0x2000_1000, 0x0800_0123));
    expect(bl.info.resetHandler).toBe(0x0800_0122);
    expect(bl.warnings[0]).toEqual({ key: 'firmware.check.resetOutside', params: { addr: '08000122' } });
    expect(checkFirmwareImage(new Uint8Array(5)).errors[0]?.params).toEqual({ n: 5 });
  });
});

describe('findModelBlock', () => {
  it.each([
    [
      'a block after the vector table',
      withBlocks(4096, [0x100, modelBlock(0xf00c, 'Kivo V3')]),
      0xf00c,
      'Kivo V3',
      0x100,
    ],
    [
      'the first block whose complement holds',
      withBlocks(
        4096,
        [0x80, modelBlock(0xf00a, 'Orlo', 0x1234)],
        [0x100, modelBlock(0xf00c, 'Kivo V3')],
        [0x200, modelBlock(0xf004, 'Kivo V2')],
      ),
      0xf00c,
      'Kivo V3',
      0x100,
    ],
    [
      'a name of all 24 bytes',
      withBlocks(4096, [0x100, modelBlock(0xf008, 'X'.repeat(24))]),
      0xf008,
      'X'.repeat(24),
      0x100,
    ],
    [
      'a block ending exactly at the end',
      withBlocks(0x120, [0x100, modelBlock(0xf00c, 'Kivo V3')]),
      0xf00c,
      'Kivo V3',
      0x100,
    ],
  ] as const)('%s', (_name, image, pid, name, offset) => {
    expect(findModelBlock(image)).toEqual({ productId: pid, name, offset });
  });

  it.each([
    ['no magic', armImage(4096, 0x2000_5000, 0x0800_8201)],
    ['a wrong complement only', withBlocks(4096, [0x100, modelBlock(0xf00c, 'Kivo V3', 0xf00c)])],
    [
      'a block that does not fit 32 bytes',
      withBlocks(0x11f, [0xff, modelBlock(0xf00c, 'Kivo V3').subarray(0, 32)]).subarray(0, 0x11e),
    ],
  ])('none with %s', (_name, image) => {
    expect(findModelBlock(image)).toBeNull();
  });
});

describe('Intel HEX data for the model check', () => {
  it('takes only data records, in file order, whatever their addresses', () => {
    const text = [
      hexRecord(4, 0, [0x08, 0x00]),
      hexRecord(0, 0x8010, [3, 4]),
      hexRecord(2, 0, [0x10, 0x00]),
      '  ' + hexRecord(0, 0x0000, [1, 2]) + '  ',
      'garbage line that is long',
      ':00',
      hexRecord(1, 0, []),
    ].join('\r\n');
    expect([...hexDataBytes(text)]).toEqual([3, 4, 1, 2]);
  });

  it('gives nothing for a file of extended-address records only', () => {
    const text = [hexRecord(4, 0, [0x08, 0x00]), hexRecord(2, 0, [0x10, 0x00]), hexRecord(1, 0, [])].join('\n');
    expect(hexDataBytes(text)).toHaveLength(0);
    expect(checkImageModel(hexDataBytes(text), 0xf00c, 'Kivo V3')).toEqual({ kind: 'ok' });
  });

  it('finds a model block split over data records', () => {
    const block = [...modelBlock(0xf00a, 'Orlo')];
    const lines = [hexRecord(4, 0, [0x08, 0x00])];
    for (let i = 0; i < block.length; i += 16) {
      lines.push(hexRecord(0, 0x8000 + i, block.slice(i, i + 16)));
      lines.push(hexRecord(4, 0, [0x08, 0x01]));
    }
    expect(findModelBlock(hexDataBytes(lines.join('\n')))?.productId).toBe(0xf00a);
  });
});

describe('model check before flashing', () => {
  it.each([
    ['PID_F00C application', 'VID_5D3E&PID_F00C&SN_A', 0xf00c, 0xf00b],
    ['PID_F00B bootloader', 'VID_5D3E&PID_F00B&SN_A', 0xf00c, 0xf00b],
    ['PID_F003 bootloader', 'VID_5D3E&PID_F003&SN_A', 0xf004, 0xf003],
    ['PID_F006 application', 'VID_5D3E&PID_F006&PATH_x', 0xf006, 0xf005],
    ['the legacy 0xFA00', 'VID_5D3E&PID_FA00&SN_FB02', null, null],
    ['no product id', 'whatever', null, null],
  ])('%s expects app %s', (_name, stableId, app, bl) => {
    expect(expectedAppProductId(stableId)).toBe(app);
    expect(expectedBlProductId(stableId)).toBe(bl);
  });

  const v3 = expectedAppProductId('VID_5D3E&PID_F00C&SN_A');
  const utf16 = (s: string) => Uint8Array.from([...s].flatMap((c) => [c.charCodeAt(0), 0]));
  const named = (bytes: Uint8Array) => {
    const img = armImage(256, 0x2000_5000, 0x0800_8201);
    img.set(bytes, 64);
    return img;
  };

  it.each([
    [
      'an Orlo image on a V3 is blocked',
      withBlocks(4096, [0x100, modelBlock(0xf00a, 'Orlo')]),
      v3,
      'Kivo V3',
      { kind: 'mismatch', blockName: 'Orlo', blockProductId: 0xf00a },
    ],
    [
      'an unnamed block of another model is blocked',
      withBlocks(4096, [0x100, modelBlock(0xf004, '')]),
      v3,
      'Kivo V3',
      { kind: 'mismatch', blockName: null, blockProductId: 0xf004 },
    ],
    [
      'the matching block passes without the name',
      withBlocks(4096, [0x100, modelBlock(0xf00c, 'other')]),
      v3,
      'Kivo V3',
      { kind: 'ok' },
    ],
    [
      'a block without an expected id falls back to the name',
      withBlocks(4096, [0x100, modelBlock(0xf00a, 'Orlo')]),
      null,
      'Kivo V3',
      { kind: 'nameMissing' },
    ],
    ['no block, name as single-byte text', named(new TextEncoder().encode('KIVO V3')), v3, 'Kivo V3', { kind: 'ok' }],
    ['no block, name without its space', named(new TextEncoder().encode('kivov3')), v3, 'Kivo V3', { kind: 'ok' }],
    ['no block, name as UTF-16LE', named(utf16('Kivo V3')), v3, 'Kivo V3', { kind: 'ok' }],
    ['no block, UTF-16LE without the space, other case', named(utf16('KIVOv3')), v3, 'Kivo V3', { kind: 'ok' }],
    ['no block, name absent', armImage(4096, 0x2000_5000, 0x0800_8201), v3, 'Kivo V3', { kind: 'nameMissing' }],
    ['an image under 16 bytes is not searched', new Uint8Array(15), v3, 'Kivo V3', { kind: 'ok' }],
    ['a one-letter name is not searched', armImage(4096, 0x2000_5000, 0x0800_8201), v3, 'K', { kind: 'ok' }],
  ] as const)('%s', (_name, image, expected, deviceName, outcome) => {
    expect(checkImageModel(image, expected, deviceName)).toEqual(outcome);
  });

  it('does not fold non-letters: a name is not matched by bytes that differ only above ASCII', () => {
    expect(imageNamesModel(new TextEncoder().encode('xx Orlo xx'), 'ORLO')).toBe(true);
    expect(imageNamesModel(Uint8Array.from([0x4f, 0x72, 0x6c, 0xef]), 'Orlo')).toBe(false);
  });

  it.each([
    ['a matching bootloader', withBlocks(4096, [0x100, modelBlock(0xf00b, 'Kivo V3 BL')]), 0xf00b, 'ok'],
    [
      'an application image as bootloader',
      withBlocks(4096, [0x100, modelBlock(0xf00c, 'Kivo V3')]),
      0xf00b,
      'mismatch',
    ],
    ['an old bootloader without a block', armImage(4096, 0x2000_5000, 0x0800_0201), 0xf00b, 'noBlock'],
    ['an unknown device model', withBlocks(4096, [0x100, modelBlock(0xf00b, 'Kivo V3 BL')]), null, 'unknownDevice'],
  ] as const)('bootloader image: %s', (_name, image, expected, kind) => {
    expect(checkBlModel(image, expected).kind).toBe(kind);
  });
});

describe('firmware progress', () => {
  it.each([
    [{ stage: 'Validating', current: 0, total: 1 }, 5],
    [{ stage: 'Downloading', current: 0, total: 32 }, 5],
    [{ stage: 'Downloading', current: 16, total: 32 }, 37.5],
    [{ stage: 'Downloading', current: 32, total: 32 }, 70],
    [{ stage: 'Verifying', current: 0, total: 32 }, 70],
    [{ stage: 'Verifying', current: 8, total: 32 }, 76.25],
    [{ stage: 'Verifying', current: 32, total: 32 }, 95],
    [{ stage: 'Downloading', current: 3, total: 0 }, 5],
    [{ stage: 'Finishing', current: 32, total: 32 }, 95],
    [{ stage: 'Finishing', current: 32, total: 32, done: true }, 100],
    [{ stage: 'Connecting', current: 0, total: 0 }, 0],
  ] as [FirmwareProgress, number][])('%j → %s %', (p, pct) => {
    expect(progressPercent(p)).toBeCloseTo(pct, 6);
  });

  it.each([
    [{ stage: 'Validating', current: 0, total: 1, message: '准备中' }, 'validating', undefined],
    [{ stage: 'Downloading', current: 3, total: 9 }, 'downloading', { current: 3, total: 9 }],
    [{ stage: 'Verifying', current: 1, total: 9 }, 'verifying', { current: 1, total: 9 }],
    [{ stage: 'Finishing', current: 9, total: 9, done: true, message: 'done!' }, 'message', { msg: 'done!' }],
    [{ stage: 'Odd', current: 0, total: 0, message: 'opening' }, 'message', { msg: 'opening' }],
  ] as [FirmwareProgress, string, unknown][])('%j shows %s', (p, key, params) => {
    const t = progressText(p);
    expect(t.key).toBe(`firmware.progress.${key}`);
    expect(t.params).toEqual(params);
  });

  // The device layer reports what it sent as `sent`, not `current`.
  it.each([
    ['{"stage":"Preparing","sent":0,"total":4096}', 0],
    ['{"stage":"Uploading","sent":1024,"total":4096}', 25],
    ['{"stage":"Committing","sent":4096,"total":4096}', 100],
    ['{"stage":"Done","sent":0,"total":0}', 100],
    ['{"stage":"Uploading","sent":5,"total":0}', 0],
  ])('bootloader progress %s → %s %', (text, pct) => {
    expect(blProgressPercent(parseBlProgress(text))).toBe(pct);
  });

  it.each(['', 'null', '{"sent":1}', 'not json', 42])('no bootloader progress from %j', (text) => {
    expect(parseBlProgress(text)).toBeNull();
  });
});

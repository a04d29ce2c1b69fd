// @vitest-environment node
// Release choice, the application update check and cloud firmware lookups against the support peer.
import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { chooseAsset, compareRelease, type ReleaseEntry } from './release';
import { useFirmwareUpdateStore, deviceKeyFor, productIdOf } from './stores/firmware-update';
import { useUpdateStore } from './stores/update';
import { accountWorld, type AccountWorld } from './test-peers';

const linux: ReleaseEntry[] = [
  { platform: 'windows', downloadUrl: '/d/Veltrix-1.2.0-x64-setup.exe' },
  { platform: 'linux', downloadUrl: '/d/Veltrix-1.2.0.AppImage' },
  { platform: 'linux', downloadUrl: '/d/veltrix_1.2.0_amd64.deb' },
  { platform: 'linux', downloadUrl: '/d/old.AppImage', isActive: false },
];

describe('choosing the package', () => {
  it.each([
    ['AppImage and .deb: the AppImage', linux, 'linux', null, '/d/Veltrix-1.2.0.AppImage'],
    ['an installation from a .deb keeps to .deb', linux, 'linux', 'deb', '/d/veltrix_1.2.0_amd64.deb'],
    [
      'Windows prefers the x64 installer',
      [
        { platform: 'win', downloadUrl: '/d/portable.exe' },
        { platform: 'windows', downloadUrl: '/d/Veltrix-x64-setup.exe' },
      ],
      'windows',
      null,
      '/d/Veltrix-x64-setup.exe',
    ],
    ['only a Windows installer: none for Linux', linux.slice(0, 1), 'linux', null, null],
    [
      'inactive or address-less entries are not offered',
      [...linux.slice(3), { platform: 'linux' }],
      'linux',
      null,
      null,
    ],
    ['no entries', [], 'linux', null, null],
  ] as const)('%s', (_name, entries, platform, prefer, want) => {
    expect(chooseAsset([...entries], platform, '', prefer)?.downloadUrl ?? null).toBe(want);
  });

  it.each([
    ['v1.1.29', '1.1.29', 0],
    ['V1.1.30', '1.1.29', 1],
    ['1.1.28', '1.1.29', -1],
    ['1.10.0', '1.9.9', 1],
    [' 1.2 ', '1.2.0', 0],
  ])('compares %s with %s', (a, b, want) => expect(compareRelease(a, b)).toBe(want));
});

describe('application update check', () => {
  let world: AccountWorld;
  beforeEach(async () => {
    world = await accountWorld();
  });
  afterEach(async () => {
    await world.close();
  });

  const release = (version: string, entries = linux) => ({ release: { version, releaseNotes: '<b>x</b>', entries } });

  it.each([
    ['newer', release('v1.2.0'), 'available'],
    ['same with a "v"', release('v1.1.29'), 'upToDate'],
    ['older: no downgrade', release('1.1.28'), 'upToDate'],
    ['no release', {}, 'upToDate'],
    ['release without a version', { release: { version: '' } }, 'upToDate'],
  ])('%s → %s', async (_name, manifest, want) => {
    world.peers.support.state.releases.stable = manifest;
    const update = useUpdateStore();
    await update.checkForUpdate();
    expect(update.checkState).toBe(want);
    expect(update.isUpdateAvailable).toBe(want === 'available');
  });

  it("asks for the chosen channel and picks this platform's package", async () => {
    world.peers.support.state.releases.beta = release('1.3.0-beta.1');
    const update = useUpdateStore();
    update.platform = 'linux';
    const { useSettingsStore } = await import('../stores/settings');
    useSettingsStore().updateChannel = 'beta';
    await update.checkForUpdate();
    expect(update.newVersion).toBe('1.3.0-beta.1');
    expect(update.selectedAsset?.downloadUrl).toBe('/d/Veltrix-1.2.0.AppImage');
    expect(world.peers.support.log.at(-1)?.path).toBe('/api/downloads/apps/Veltrix/latest-version?channel=beta');
  });

  it('a failing server sets failed with the status', async () => {
    world.peers.support.faults.fail('GET /api/downloads', { status: 503 });
    const update = useUpdateStore();
    await update.checkForUpdate();
    expect(update.checkState).toBe('failed');
    expect(update.lastError).toBe('HTTP 503');
  });
});

describe('cloud firmware', () => {
  let world: AccountWorld;
  beforeEach(async () => {
    world = await accountWorld();
  });
  afterEach(async () => {
    await world.close();
  });

  const image = new Uint8Array(4096).map((_, i) => (i * 31) & 0xff);
  const sha = createHash('sha256').update(image).digest('hex');

  it.each([
    ['v3', null, 'Kivo-v3'],
    ['orlo', null, 'Orlo'],
    ['v2', null, 'Kivo-v2'],
    ['v2-se-gen2', 0xf005, 'Kivo-v2-se-gen1'],
    ['v2-se-gen2', 0xf008, 'Kivo-v2-se-gen2'],
    ['v2-se-gen2', null, null],
  ])('%s with product id %s is %s', (key, pid, want) => expect(deviceKeyFor(key, pid)).toBe(want));

  it('reads the product id from the stableId', () => {
    expect(productIdOf('VID_5D3E&PID_F007&SN_X')).toBe(0xf007);
    expect(productIdOf('nothing')).toBeNull();
  });

  it('looks up once per page life, deduplicated, failures cached as none', async () => {
    world.peers.support.state.firmware['firmware/Kivo-v3'] = { version: '1.3.0', downloadUrl: '/fw/v3.bin' };
    const fw = useFirmwareUpdateStore();
    const [a, b] = await Promise.all([fw.fetchLatest('Kivo-v3'), fw.fetchLatest('Kivo-v3')]);
    expect(a?.version).toBe('1.3.0');
    expect(b).toEqual(a);
    await fw.fetchLatest('Kivo-v3');
    expect(world.peers.support.log.filter((l) => l.path.includes('Kivo-v3'))).toHaveLength(1);
    expect(fw.isOutdated('Kivo-v3', '1.2.3')).toBe(true);
    expect(fw.isOutdated('Kivo-v3', '1.3.0')).toBe(false);
    expect(await fw.fetchLatest('Orlo')).toBeNull();
    expect(fw.isOutdated('Orlo', '0.0.1')).toBe(false);
  });

  it('downloads and verifies; a wrong or missing checksum is refused', async () => {
    world.peers.support.state.files['/fw/v3.bin'] = { bytes: image, mode: 'chunked' };
    world.peers.support.state.firmware['firmware/Kivo-v3'] = {
      version: '1.3.0',
      downloadUrl: '/fw/v3.bin',
      checksum: { sha256: sha.toUpperCase() },
    };
    const fw = useFirmwareUpdateStore();
    const record = await fw.fetchCloudLatest('firmware', 'v3', null);
    const bytes = await fw.downloadCloudBinary(record?.downloadUrl ?? '');
    expect(bytes).toEqual(image);
    await expect(fw.verifySha256(bytes, record?.checksum?.sha256)).resolves.toBeUndefined();
    await expect(fw.verifySha256(bytes, 'ab'.repeat(32))).rejects.toThrow('sha256_mismatch');
    await expect(fw.verifySha256(bytes, undefined)).rejects.toThrow('sha256_missing');
    await expect(fw.downloadCloudBinary('/fw/missing.bin')).rejects.toThrow('HTTP 404');
    expect(await fw.fetchCloudLatest('bootloader', 'v3', null)).toBeNull();
  });
});

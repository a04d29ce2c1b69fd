import { beforeEach, describe, expect, it } from 'vitest';
import { setAppLocale, tr } from '../i18n';
import { record } from '../testing/fake-device-runtime';
import { classifyDevice, routeForTarget, sideKeyCount } from './products';

describe('device classification', () => {
  beforeEach(() => setAppLocale('zh-CN'));

  it.each([
    // pid, serial, productName, kind, key, displayName, subtitle
    [0xf00b, 'A1', '', 'bl', undefined, 'Kivo V3 (BL)', '已进入 Bootloader'],
    [0xf003, 'A1', '', 'bl', undefined, 'Kivo V2 (BL)', '已进入 Bootloader'],
    [0xf005, 'A1', '', 'bl', undefined, 'Kivo V2 SE Gen 1 (BL)', '已进入 Bootloader'],
    [0xf007, 'A1', '', 'bl', undefined, 'Kivo V2 SE Gen 2 (BL)', '已进入 Bootloader'],
    [0xf009, 'A1', '', 'bl', undefined, 'Orlo (BL)', '已进入 Bootloader'],
    [0xfa00, 'XYZ-FB01', '', 'legacy-bl', 'orlo', 'Orlo (旧版 BL)', '需要升级到新固件'],
    [0xfa00, '12FB02', '', 'legacy-bl', 'kivo-v3', 'Kivo V3 (旧版 BL)', '需要升级到新固件'],
    [0xfa00, 'fe07', '', 'legacy-bl', 'kivo-v2', 'Kivo V2 (旧版 BL)', '需要升级到新固件'],
    [0xfa00, 'ABC0000', 'Boot', 'unknown', undefined, 'Boot', 'PID 0xFA00 未注册'],
    [0xfa00, '', '', 'unknown', undefined, '未知 Halvik 设备', 'PID 0xFA00 未注册'],
    [0xfb01, 'S', '', 'legacy-app', 'orlo', 'Orlo (旧固件)', '需要升级到新固件'],
    [0xfb02, 'S', '', 'legacy-app', 'kivo-v3', 'Kivo V3 (旧固件)', '需要升级到新固件'],
    [0xfb03, 'S', '', 'legacy-app', 'kivo-v2-se-gen2', 'Kivo V2 SE (旧固件)', '需要升级到新固件'],
    [0xfe07, 'S', '', 'legacy-app', 'kivo-v2', 'Kivo V2 (旧固件)', '需要升级到新固件'],
    [0xfe08, 'S', '', 'legacy-bl', 'kivo-v2', 'Kivo V2 (旧版 BL)', '需要升级到新固件'],
    [0xf00c, 'S', 'whatever', 'product', 'v3', 'Kivo V3', '已连接'],
    [0xf00a, 'S', '', 'product', 'orlo', 'Orlo', '已连接'],
    [0xf008, 'S', '', 'product', 'v2-se-gen2', 'Kivo V2 SE Gen 2', '已连接'],
    [0xf006, 'S', '', 'product', 'v2-se-gen2', 'Kivo V2 SE Gen 1', '已连接'],
    [0xf004, 'S', '', 'product', 'v2', 'Kivo V2', '已连接'],
    [0x0012, 'S', 'Mystery', 'unknown', undefined, 'Mystery', 'PID 0x0012 未注册'],
  ] as const)('pid %s serial %s → %s %s "%s"', (pid, serial, name, kind, key, displayName, subtitle) => {
    const d = classifyDevice(record(pid, serial, { productName: name }), tr);
    expect(d).not.toBeNull();
    expect(d?.target.kind).toBe(kind);
    expect('productKey' in (d?.target ?? {}) ? (d?.target as { productKey: string }).productKey : undefined).toBe(key);
    expect(d?.displayName).toBe(displayName);
    expect(d?.subtitle).toBe(subtitle);
  });

  it('drops records of other vendors', () => {
    expect(classifyDevice(record(0xf00c, 'S', { vendorId: 0x046d }), tr)).toBeNull();
  });

  it('routes each kind to its view', () => {
    const at = (pid: number, serial = 'S') => {
      const d = classifyDevice(record(pid, serial), tr);
      if (!d) throw new Error('dropped');
      return routeForTarget(d.target);
    };
    expect(at(0xf00c)).toEqual({ name: 'v3-performance', params: { stableId: 'VID_5D3E&PID_F00C&SN_S' } });
    expect(at(0xf006).name).toBe('v2-se-gen2-performance');
    expect(at(0xf005).name).toBe('v3-bl');
    expect(at(0xfb02)).toMatchObject({ name: 'legacy-upgrade', query: { product: 'kivo-v3', mode: 'app' } });
    expect(at(0xfa00, 'FB01')).toMatchObject({ name: 'legacy-upgrade', query: { product: 'orlo', mode: 'bl' } });
    expect(at(0x1234)).toEqual({ name: 'home' });
  });

  it.each([
    [0xf006, 1],
    [0xf008, 3],
    [0xf00c, 3],
  ])('side keys of pid %s: %i', (pid, n) => {
    expect(sideKeyCount(pid)).toBe(n);
  });

  it('follows the interface language', () => {
    setAppLocale('en');
    expect(classifyDevice(record(0xfa00, 'FB01'), tr)?.displayName).toBe('Orlo (old BL)');
    expect(classifyDevice(record(0x0012, 'S'), tr)?.subtitle).toBe('PID 0x0012 is not registered');
  });
});

import { describe, expect, it } from 'vitest';
import { enableErrorCode, looksLikeLostDevice } from './device-errors';
import { compareVersions } from './version';

describe('version comparison', () => {
  it.each([
    ['1.0.6', '1.0.7', -1],
    ['1.0.7', '1.0.7', 0],
    ['1.1', '1.0.7', 1],
    ['1.0.10', '1.0.9', 1],
    ['2', '1.9.9', 1],
    ['', '0.0.0', 0],
    ['1.x.7', '1.0.7', 0],
    ['v1.2.3', '0.2.3', 0],
    ['1.0.7.9', '1.0.7', 0],
  ])('%s vs %s → %i', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });
});

describe('lost-device texts', () => {
  it.each([
    ['HID write 失败：hidapi error: No such device', true],
    ['BridgeHidConnection: HID write 失败：No such device', true],
    ['WriteFile failed', true],
    ['ReadFile: 0x0000048F', true],
    ['Device Not Connected', true],
    ['error 0x48f', true],
    ['デバイスが見つかりません', true],
    ['Ping 超时 (6000ms)', false],
    ['设备对命令 0x2A 返回 Bad (errorCode=0x01)。', false],
    ['', false],
  ])('%s → %s', (text, lost) => {
    expect(looksLikeLostDevice(text)).toBe(lost);
  });
});

describe('enable error codes', () => {
  it.each([
    ['设备对命令 0x2A 返回 Bad (errorCode=0x01)。', 1],
    ['errorCode=0x0A', 10],
    ['errorCode=3', 3],
    ['no code here', null],
  ])('%s → %s', (text, code) => {
    expect(enableErrorCode(text)).toBe(code);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setSaveTextFile } from '../../services/save-file';
import { record, type DeviceSimulator } from '../../testing/fake-device-runtime';
import { freshApp } from '../../testing/setup';
import { advance, closeApp, openApp as openAppAt } from '../../testing/app-harness';

const V3 = 'VID_5D3E&PID_F00C&SN_A';
let sim: DeviceSimulator;
const tick = (ms = 1000) => advance(ms);
const openApp = (path: string) => openAppAt(path, 2500);

beforeEach(() => {
  vi.useFakeTimers();
  sim = freshApp();
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
});
afterEach(() => {
  closeApp();
  setSaveTextFile(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('calibration view', () => {
  it('waits for the first status, then calibrates exactly the selected keys', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/calibration`);
    await tick(500);
    expect(w.get('[data-testid=calib-summary]').text()).toContain('7 / 7');
    expect(w.get('[data-testid=calibrate-all]').text()).toBe('校准全部 (K1–K7)');
    const some = w.get('[data-testid=calibrate-selected]');
    expect(some.attributes('disabled')).toBeDefined();
    await w.get('[data-testid=key-4]').trigger('click');
    await w.get('[data-testid=key-1]').trigger('click');
    expect(some.text()).toBe('校准选中 (2)');
    await some.trigger('click');
    await tick(600);
    expect(dev.calibrating).toEqual([1, 4]);
    expect(w.get('[data-testid=chip-sampling]').text()).toBe('采样中');
    expect(w.get('[data-testid=key-1]').text()).toContain('采样');
    expect(w.get('[data-testid=key-0]').text()).toContain('OK');
  });

  it('stops polling hall status when left', async () => {
    sim.add(record(0xf00c, 'A'));
    const { router } = await openApp(`/v3/${V3}/calibration`);
    await tick(600);
    expect(sim.calls.filter((c) => c === 'GetKivoV3HallStatusAsync').length).toBeGreaterThan(1);
    await router.push(`/v3/${V3}/keymap`);
    await tick(300);
    const reads = sim.calls.filter((c) => c === 'GetKivoV3HallStatusAsync').length;
    await tick(1000);
    expect(sim.calls.filter((c) => c === 'GetKivoV3HallStatusAsync').length).toBe(reads);
  });
});

describe('monitor view', () => {
  it('labels keys with travel through the trigger curve and marks pressed keys', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/monitor`);
    dev.travel = [150, 0, 200];
    await tick(400);
    expect(w.get('[data-testid=key-0]').text()).toContain('75%');
    expect(w.get('[data-testid=key-0]').classes()).toContain('pressed');
    expect(w.get('[data-testid=key-1]').text()).toContain('0%');
    expect(w.get('[data-testid=key-1]').classes()).not.toContain('pressed');
    expect(w.get('[data-testid=key-2]').text()).toContain('100%');
    expect(w.get('[data-testid=timing-chip]').text()).toMatch(/\d+ ms · 最大 \d+ ms/);
  });
});

import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { EditableConfig, LayerConfig } from '../config/types';
import { mountedAppPerTest, advance, openApp } from '../testing/app-harness';
import { record, type DeviceSimulator, type SimDevice } from '../testing/fake-device-runtime';

const V3 = 'VID_5D3E&PID_F00C&SN_A';
const V2 = 'VID_5D3E&PID_F004&SN_C';
const V2SE = 'VID_5D3E&PID_F008&SN_D';
let sim: DeviceSimulator;
mountedAppPerTest((s) => (sim = s));
// jsdom has no 2D context; the preview then draws nothing.
beforeEach(() => void vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null));

const layers = (dev: SimDevice) => {
  const cfg = dev.working as EditableConfig;
  return (cfg.layers ?? cfg.profiles ?? []) as LayerConfig[];
};

describe('lighting card: device lighting fields', () => {
  it('V3: the mode goes to the shown layer; the flow direction shows only in Rainbow Wave', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/performance`, 2500);
    const card = w.get('[data-testid=device-lighting]');
    expect(card.text()).toContain(
      'LED 设置是 layer 级别的（和选中的键无关）。切换 Profile 可让不同 layer 用不同灯效。',
    );
    expect(card.findAll('[data-testid=led-mode] option').map((o) => o.text())[4]).toBe('4 - Rainbow Wave 彩虹流');
    // No colour in the configuration: the default is shown.
    expect(card.get('.hex').text()).toBe('#FF8855');
    expect(card.find('[data-testid=led-flow]').exists()).toBe(false);
    await card.get('[data-testid=led-mode]').setValue('4');
    await advance(300);
    expect(layers(dev).map((l) => l.ledMode)).toEqual([4, undefined, undefined, undefined]);
    await w.get('[data-testid=led-flow-left]').setValue(true);
    await advance(300);
    expect(layers(dev)[0]?.ledFlowReverse).toBe(true);
    // A slider writes when let go, not while dragged.
    const writes = dev.configWrites;
    const range = w.get('[data-testid=led-speed]');
    (range.element as HTMLInputElement).value = '70';
    await range.trigger('input');
    await advance(300);
    expect(dev.configWrites).toBe(writes);
    expect(w.get('[data-testid=device-lighting] output[for=led-speed-v3]').text()).toBe('70');
    await range.trigger('change');
    await advance(300);
    expect(layers(dev)[0]?.ledSpeed).toBe(70);
    expect(dev.configWrites).toBe(writes + 1);
  });

  it.each([
    ['v2', V2, 0xf004, 'C', '4 - Rainbow Wave', 4],
    ['v2-se-gen2', V2SE, 0xf008, 'D', '彩虹流动', 5],
  ] as const)(
    '%s: settings go to every profile, with the primary colour',
    async (model, id, pid, sn, flowLabel, flow) => {
      const dev = sim.add(record(pid, sn));
      const { w } = await openApp(`/${model}/${id}/performance`, 2500);
      const card = w.get('[data-testid=device-lighting]');
      expect(card.text()).toContain('全局灯效（不跟选中走）。V2 单一主色，所有 LED 同步显示。');
      expect(card.text()).toContain('主色');
      const option = card.findAll('[data-testid=led-mode] option').find((o) => o.attributes('value') === String(flow));
      expect(option?.text()).toContain(flowLabel);
      await card.get('[data-testid=led-mode]').setValue(String(flow));
      const colour = card.get('[data-testid=led-device-colour]');
      await colour.setValue('#10a0f0');
      await colour.trigger('change');
      await advance(500);
      expect(layers(dev).every((l) => l.ledMode === flow && l.ledColor === 0x10a0f0)).toBe(true);
      expect(w.find('[data-testid=led-flow]').exists()).toBe(true);
      expect(card.text()).toContain('%');
      if (model === 'v2-se-gen2') expect(layers(dev)[0]?.ledColors).toEqual([0x10a0f0, 0x10a0f0, 0x10a0f0]);
    },
  );
});

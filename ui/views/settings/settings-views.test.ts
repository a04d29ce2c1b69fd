import { describe, expect, it } from 'vitest';
import { setBridgeChoice } from '../../bridge/select';
import { HostDouble } from '../../integrations/host-double';
import { V3_STREAM, useV3LedStreamStore } from '../../lighting/stores';
import { STREAM_KEY, useScreenStreamStore } from '../../screen/stream-store';
import { useAdcBridgeStore } from '../../integrations/adc-bridge';
import { SETTINGS_KEY } from '../../stores/settings';
import type { DeviceSimulator } from '../../testing/fake-device-runtime';
import { advance, mountedAppPerTest, openApp } from '../../testing/app-harness';
import { forgetAppVersion } from './app-info';

let sim: DeviceSimulator;
let host: HostDouble;

/** Desktop unless a test takes the host away. */
mountedAppPerTest((s) => {
  sim = s;
  host = new HostDouble();
  host.handlers.app_version = () => '1.1.29';
  host.handlers.autostart_is_enabled = () => false;
  host.handlers.adc_bridge_status = () => ({ running: false, port: 0, clients: 0 });
  setBridgeChoice({ kind: 'desktop', bridge: s.bridge(), ipc: host });
  forgetAppVersion();
});

const stored = () => JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? '{}') as Record<string, unknown>;

async function openSettings() {
  useAdcBridgeStore().start([]);
  const app = await openApp('/settings', 300);
  return app.w;
}

describe('preferences view', () => {
  it('shows its rows in order, with the host version on the About link', async () => {
    const w = await openSettings();
    const names = w.findAll('[data-testid=settings-view] .row .name').map((n) => n.text());
    expect(names).toEqual([
      '语言',
      '主题',
      '开发者模式',
      '开机启动',
      '关闭窗口时',
      'ADC 实时桥',
      '端口',
      '清除已存储的设备',
      '关于 Veltrix',
    ]);
    // The update section sits between the bridge and clearing the stored devices.
    const order = ['prefs-bridge', 'update-channel', 'prefs-clear'].map((id) => w.get(`[data-testid=${id}]`).element);
    expect(order[0]?.compareDocumentPosition(order[1] as Node)).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
    expect(order[1]?.compareDocumentPosition(order[2] as Node)).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
    expect(w.get('[data-testid=prefs-about]').text()).toContain('Veltrix 1.1.29');
    expect(w.get('[data-testid=prefs-bridge-status]').text()).toBe('已停止');
  });

  it('in a browser leaves out the rows that need the desktop host', async () => {
    setBridgeChoice({ kind: 'webhid', bridge: sim.bridge(), ipc: null });
    const w = await openSettings();
    const names = w.findAll('[data-testid=settings-view] .row .name').map((n) => n.text());
    expect(names).toEqual(['语言', '主题', '开发者模式', '清除已存储的设备', '关于 Veltrix']);
  });

  it.each([
    // host state at opening, what the change does, what the host says afterwards → switch, stored
    ['enabling succeeds and the re-read confirms', false, null, true, true],
    ['enabling fails: the switch goes back', false, 'org.freedesktop.DBus.Error.AccessDenied', false, false],
    ['disabling fails: the switch goes back on', true, 'permission denied', true, true],
    ['the change is accepted but the host still says off', false, null, false, false],
  ] as const)('start with the system: %s', async (_name, initially, failure, after, launchOnBoot) => {
    let state = initially;
    let release: () => void = () => undefined;
    host.handlers.autostart_is_enabled = () => state;
    const change = (on: boolean) => () =>
      new Promise<null>((resolve, reject) => {
        release = () => {
          if (failure) reject(new Error(failure));
          else {
            if (on === after) state = on;
            resolve(null);
          }
        };
      });
    host.handlers.autostart_enable = change(true);
    host.handlers.autostart_disable = change(false);
    const w = await openSettings();
    const input = w.get('[data-testid=prefs-autostart]');
    expect((input.element as HTMLInputElement).checked).toBe(initially);
    await input.setValue(!initially);
    await advance(0);
    // Disabled while the host works on it.
    expect(input.attributes('disabled')).toBeDefined();
    release();
    await advance(50);
    expect((input.element as HTMLInputElement).checked).toBe(after);
    expect(input.attributes('disabled')).toBeUndefined();
    expect(stored().launchOnBoot ?? false).toBe(launchOnBoot);
    expect(host.commands().filter((c) => c === 'autostart_is_enabled').length).toBe(failure ? 1 : 2);
    if (failure) expect(w.get('[data-testid=toast]').text()).toContain(failure);
  });

  it('keeps what is chosen: theme, language, close action, developer mode, bridge port', async () => {
    const w = await openSettings();
    await w.get('[data-testid=prefs-theme] input[value=dark]').setValue(true);
    await w.get('[data-testid=prefs-close]').setValue('exit');
    await w.get('[data-testid=prefs-developer]').setValue(true);
    const port = w.get('[data-testid=prefs-bridge-port]');
    await port.setValue('48001');
    for (const bad of ['abc', '70000', '0', '12.5', '-3']) {
      await port.setValue(bad);
      expect((port.element as HTMLInputElement).value).toBe('48001');
    }
    await w.get('[data-testid=prefs-language]').setValue('en');
    expect(w.get('h1').text()).toBe('Preferences');
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(stored()).toMatchObject({
      theme: 'dark',
      closeAction: 'exit',
      developerMode: true,
      adcBridgePort: 48001,
      locale: 'en',
    });
  });

  it('the bridge switch starts the server and shows its address and clients; a failure shows why', async () => {
    host.handlers.adc_bridge_status = () => ({ running: true, port: 47800, clients: 2 });
    const w = await openSettings();
    await w.get('[data-testid=prefs-bridge-switch]').setValue(true);
    await advance(50);
    expect(w.get('[data-testid=prefs-bridge-status]').text()).toBe('运行中 · ws://127.0.0.1:47800 · 2 个客户端');
    expect(w.get('[data-testid=prefs-bridge-status]').classes()).toContain('good');
    await w.get('[data-testid=prefs-bridge-switch]').setValue(false);
    await advance(50);
    host.handlers.adc_bridge_start = () => {
      throw new Error('Address already in use');
    };
    await w.get('[data-testid=prefs-bridge-switch]').setValue(true);
    await advance(50);
    const status = w.get('[data-testid=prefs-bridge-status]');
    expect(status.text()).toBe('启动失败: Address already in use');
    expect(status.classes()).toContain('bad');
    expect((w.get('[data-testid=prefs-bridge-switch]').element as HTMLInputElement).checked).toBe(false);
    expect(stored().adcBridgeEnabled).toBe(false);
  });

  it('clearing stored devices asks first, then empties the auto-stream lists', async () => {
    const w = await openSettings();
    const lighting = useV3LedStreamStore();
    lighting.autoStreamSns = ['SN1', 'SN2'];
    const screen = useScreenStreamStore();
    screen.settings.autoStreamSns = ['SN3'];
    await w.get('[data-testid=prefs-clear]').trigger('click');
    expect(document.querySelector('[data-testid=confirm-dialog]')?.textContent).toContain('清除已存储的设备？');
    (
      document.querySelector('[data-testid=confirm-dialog] .btn:not([data-testid=confirm-accept])') as HTMLElement
    ).click();
    await advance(0);
    expect([lighting.autoStreamSns, screen.settings.autoStreamSns]).toEqual([['SN1', 'SN2'], ['SN3']]);
    await w.get('[data-testid=prefs-clear]').trigger('click');
    (document.querySelector('[data-testid=confirm-accept]') as HTMLElement).click();
    await advance(0);
    expect([lighting.autoStreamSns, screen.settings.autoStreamSns]).toEqual([[], []]);
    await advance(0);
    for (const key of [V3_STREAM.storageKey, STREAM_KEY])
      expect(JSON.parse(localStorage.getItem(key) ?? '{}'), key).toMatchObject({ autoStreamSns: [] });
    expect(w.get('[data-testid=toast]').text()).toContain('已清除存储的设备数据');
  });
});

describe('about view', () => {
  it('names the product, the maker and the host version, and opens links through the host', async () => {
    host.handlers.app_version = () => '1.1.30';
    const { w } = await openApp('/about', 300);
    expect(w.get('[data-testid=about-name]').text()).toBe('Veltrix');
    expect(w.text()).toContain('DRIVEN BY');
    expect(w.get('[data-testid=about-version]').text()).toBe('版本 1.1.30');
    await w.get('[data-testid=about-website]').trigger('click');
    expect(host.calls.find((c) => c.cmd === 'opener_open_url')?.args.url).toMatch(/^https:\/\//);
  });
});

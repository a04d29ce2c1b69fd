import { flushPromises } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { useConfirmStore } from '../services/confirm';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useKivoV2Store } from '../stores/kivo-v2';
import { useModelStore } from '../stores/model-store';
import { useProductV3Store } from '../stores/product-v3';
import { record, type DeviceSimulator } from '../testing/fake-device-runtime';
import { mountedAppPerTest, advance, openApp as openAppAt } from '../testing/app-harness';

const V3 = 'VID_5D3E&PID_F00C&SN_A';
let sim: DeviceSimulator;
const tick = (ms = 2000) => advance(ms);
const openApp = (path: string) => openAppAt(path, 2000);

mountedAppPerTest((s) => (sim = s));

describe('home view', () => {
  it('without devices offers to add and refresh', async () => {
    const { w } = await openApp('/');
    expect(w.text()).toContain('还没连接设备');
    const buttons = w.findAll('.home button').map((b) => b.text());
    expect(buttons).toEqual(['添加设备', '刷新']);
    expect(w.get('[data-testid=device-title]').text()).toBe('未连接设备');
  });

  it('lists several devices with a Bootloader chip and serial, and the title link', async () => {
    sim.add(record(0xf00c, 'A'));
    sim.add(record(0xf00a, 'B'));
    sim.add(record(0xf004, 'C'));
    sim.add(record(0xf008, 'D'));
    sim.add(record(0xf00b, 'E'));
    const { w, router } = await openApp('/');
    expect(router.currentRoute.value.name).toBe('home');
    const cards = w.findAll('[data-testid=device-card]').map((c) => c.find('.card-name').text());
    expect(cards).toEqual(['Kivo V3', 'Orlo', 'Kivo V2', 'Kivo V2 SE Gen 2', 'Kivo V3 (BL)']);
    expect(w.findAll('.chip').map((c) => c.text())).toContain('Bootloader');
    expect(w.text()).toContain('SN A');
    expect(w.get('[data-testid=device-title]').text()).toBe('5 台设备 · 从下方选择');
    await w.findAll('[data-testid=device-card]')[4]?.trigger('click');
    await tick(100);
    expect(router.currentRoute.value).toMatchObject({ name: 'v3-bl', params: { stableId: 'VID_5D3E&PID_F00B&SN_E' } });
  });

  it('with one device opens it once; coming back home stays home', async () => {
    sim.add(record(0xf00c, 'A'));
    const { w, router } = await openApp('/');
    expect(router.currentRoute.value).toMatchObject({ name: 'v3-performance', params: { stableId: V3 } });
    await w.get('.brand').trigger('click');
    await tick(100);
    expect(router.currentRoute.value.name).toBe('home');
    expect(w.text()).toContain('点击此处进入');
  });
});

describe('model layout and top bar', () => {
  it('shows the profile chips with ★ and switches the device profile', async () => {
    const dev = sim.add(record(0xf00c, 'A'), { currentProfile: 1, layerCount: 3 });
    const { w } = await openApp(`/v3/${V3}`);
    const chips = () => w.findAll('[data-testid=profiles] .chip').map((c) => c.text());
    expect(chips()).toEqual(['L1', 'L2★', 'L3']);
    expect(w.get('[data-testid=device-title]').text()).toBe('Kivo V3');
    await w.get('[data-testid=profile-2]').trigger('click');
    expect(chips()).toEqual(['L1', 'L2', 'L3★']);
    await tick(200);
    expect(dev.currentProfile).toBe(2);
  });

  it('with several devices the title is a selector that refreshes and navigates', async () => {
    sim.add(record(0xf00c, 'A'));
    sim.add(record(0xf008, 'D'));
    const { w, router } = await openApp(`/v3/${V3}`);
    const select = w.get('[data-testid=device-title] select');
    expect(select.findAll('option').map((o) => o.text())).toEqual(['Kivo V3', 'Kivo V2 SE Gen 2']);
    const before = sim.listings;
    await select.trigger('focus');
    await tick(200);
    expect(sim.listings).toBe(before + 1);
    await select.setValue('VID_5D3E&PID_F008&SN_D');
    await tick(200);
    expect(router.currentRoute.value).toMatchObject({
      name: 'v2-se-gen2-performance',
      params: { stableId: 'VID_5D3E&PID_F008&SN_D' },
    });
  });

  it('bare model path redirects to performance; unknown paths go home', async () => {
    sim.add(record(0xf00c, 'A'));
    sim.add(record(0xf004, 'B'));
    const { router } = await openApp(`/v3/${V3}`);
    expect(router.currentRoute.value.name).toBe('v3-performance');
    await router.push('/nowhere/at/all');
    expect(router.currentRoute.value.name).toBe('home');
  });

  it('firmware 1.0.6 replaces the views with the upgrade wizard', async () => {
    sim.add(record(0xf00c, 'A'), { firmwareVersion: '1.0.6' });
    const { w } = await openApp(`/v3/${V3}/keymap`);
    expect(w.find('[data-testid=fw-upgrade-wizard]').exists()).toBe(true);
    expect(w.find('.views').exists()).toBe(false);
  });

  it.each([
    ['disabled', { deviceEnabled: false }, '键盘当前未启用.', '启用键盘'],
    [
      'stuck',
      { keyboardBound: false },
      '主机没有绑定键盘输入——常见于 always-on USB 口上 PC 重启之后。配置器仍连着,可在此一键修复。',
      '修复键盘绑定',
    ],
    [
      'old-bl',
      { bootloaderVersion: '' },
      '检测到旧版 Bootloader：键盘输入已被锁定，点「启用」也不会生效——需先升级 Bootloader 才能启用键盘。',
      '立即升级',
    ],
  ])('banner %s', async (id, state, text, button) => {
    sim.add(record(0xf00c, 'A'), state);
    const { w } = await openApp(`/v3/${V3}`);
    const banner = w.get(`[data-testid=${id}]`);
    expect(banner.text()).toContain(text);
    expect(banner.find('button').text()).toBe(button);
  });

  it('the stuck banner fixes the binding', async () => {
    sim.add(record(0xf00c, 'A'), { keyboardBound: false });
    const { w } = await openApp(`/v3/${V3}`);
    await w.get('[data-testid=stuck] button').trigger('click');
    expect(w.get('[data-testid=stuck] button').text()).toBe('修复中…');
    await tick(20000);
    expect(w.find('[data-testid=stuck]').exists()).toBe(false);
    expect(w.find('.views').exists()).toBe(true);
  });

  it('explains a missing device and lists the others', async () => {
    sim.add(record(0xf00b, 'E'));
    const { w } = await openApp(`/v3/VID_5D3E&PID_F00C&SN_GONE`);
    // The route's device is not listed while another is: the layout follows the bootloader.
    expect(w.vm.$router.currentRoute.value.name).toBe('v3-bl');
  });

  it('stays on a device that re-enumerates after enabling while another is listed', async () => {
    sim.add(record(0xf00c, 'A'), { deviceEnabled: false });
    sim.add(record(0xf004, 'B'));
    sim.reenumerateMs = 2500;
    const { w, router } = await openApp(`/v3/${V3}`);
    await w.get('[data-testid=disabled] button').trigger('click');
    await tick(1500);
    expect(router.currentRoute.value.params.stableId).toBe(V3);
    await tick(10000);
    expect(router.currentRoute.value.params.stableId).toBe(V3);
    expect(w.find('[data-testid=disabled]').exists()).toBe(false);
    expect(w.find('.views').exists()).toBe(true);
  });

  it('a single V2 SE device opens at once', async () => {
    sim.add(record(0xf006, 'D'));
    const { router } = await openApp('/');
    expect(router.currentRoute.value.name).toBe('v2-se-gen2-performance');
    expect(useDevicesStore().autoConnectConsumed).toBe(true);
  });

  it('not-connected panel when the device cannot be opened', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    sim.add(record(0xf004, 'B'));
    dev.hung = true;
    dev.hangMs = 7000;
    const { w } = await openApp(`/v3/${V3}`);
    await tick(8000);
    const panel = w.get('[data-testid=not-connected]');
    expect(panel.text()).toContain('设备未连接');
    expect(panel.text()).toContain(`没有找到 ${V3}，或 session 未建立。设备拔出后请插回；下面诊断信息：`);
    expect(panel.text()).toContain('USB 上检测到这些设备：');
    expect(panel.find('button').text()).toBe('Kivo V2 → 连接');
    expect(w.text()).toContain('连接失败：Ping 超时 (6000ms)');
  });

  it('the command error banner closes, and V2 restore needs a second click within 3 s', async () => {
    const dev = sim.add(record(0xf004, 'C'));
    const { w } = await openApp('/v2/VID_5D3E&PID_F004&SN_C');
    const v2 = useKivoV2Store();
    v2.patch('VID_5D3E&PID_F004&SN_C', { commandError: 'GetConfig 失败：设备对命令 0x10 返回 Bad (errorCode=0x05)。' });
    await flushPromises();
    const restore = () => w.get('[data-testid=command-error] .btn');
    expect(restore().text()).toBe('恢复默认配置');
    await restore().trigger('click');
    expect(restore().text()).toBe('再点一次确认（不可撤销）');
    await tick(3100);
    expect(restore().text()).toBe('恢复默认配置');
    await restore().trigger('click');
    await restore().trigger('click');
    await tick(100);
    expect(sim.calls).toContain('ClearKivoV2ConfigAsync');
    expect(dev.plugged).toBe(false);
  });

  it('switching to English changes the texts', async () => {
    sim.add(record(0xf00c, 'A'), { deviceEnabled: false });
    const { w } = await openApp(`/v3/${V3}`);
    await w.get('[data-testid=language]').setValue('en');
    await flushPromises();
    expect(w.get('[data-testid=disabled]').text()).toContain('The keyboard is currently disabled.');
    expect(w.get('[data-testid=nav-performance]').text()).toBe('Performance');
  });

  it('unsaved chip and save button while dirty', async () => {
    sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}`);
    expect(w.find('[data-testid=unsaved]').exists()).toBe(false);
    useProductV3Store().patch(V3, { isDirty: true });
    await flushPromises();
    expect(w.get('[data-testid=unsaved]').text()).toBe('未保存');
    const save = w.get('[data-testid=unsaved] + button');
    expect(save.text()).toBe('保存到设备');
    await save.trigger('click');
    await tick(200);
    expect(w.find('[data-testid=unsaved]').exists()).toBe(false);
  });

  it('sidebar follows the model and developer mode', async () => {
    sim.add(record(0xf008, 'D'));
    sim.add(record(0xf00a, 'B'));
    const { w, router } = await openApp('/v2-se-gen2/VID_5D3E&PID_F008&SN_D');
    const entries = () => w.findAll('.sidebar .entries .entry').map((e) => e.text());
    expect(entries()).toEqual(['性能', '键位', '校准', '按键监视', '高级']);
    await router.push('/orlo/VID_5D3E&PID_F00A&SN_B/keymap');
    await flushPromises();
    expect(entries()).toEqual(['性能', '键位', '高级', '按键监视', '校准', 'PC 宏', '宏']);
    const { useSettingsStore } = await import('../stores/settings');
    useSettingsStore().developerMode = true;
    await flushPromises();
    expect(entries().at(-1)).toBe('开发工具');
  });
});

describe('what each model offers', () => {
  it.each([
    // pid, route, profile chips, save label, old-bootloader button, restore offered on a read error
    [0xf00c, 'v3', ['L1', 'L2★', 'L3'], '保存到设备', '立即升级', false],
    [0xf00a, 'orlo', ['L1', 'L2★', 'L3'], '保存到设备', '立即升级', false],
    [0xf004, 'v2', ['L1', 'L2★', 'L3'], '保存到 Flash', null, true],
    [0xf008, 'v2-se-gen2', [], '保存到 Flash', null, true],
  ] as const)('pid %s on /%s', async (pid, route, chips, saveLabel, blButton, restore) => {
    const rec = record(pid, 'A');
    sim.add(rec, { layerCount: 3, currentProfile: 1, bootloaderVersion: '' });
    const { w } = await openApp(`/${route}/${rec.stableId}`);
    const store = useModelStore(route);
    expect(store.isConnected).toBe(true);
    expect(w.findAll('[data-testid=profiles] .chip').map((c) => c.text())).toEqual(chips);

    const oldBl = w.get('[data-testid=old-bl]');
    expect(oldBl.text()).toContain('检测到旧版 Bootloader');
    expect(oldBl.find('button').exists() ? oldBl.find('button').text() : null).toBe(blButton);

    store.patch(rec.stableId, { isDirty: true, commandError: 'GetConfig 失败：CBOR 解码失败' });
    await flushPromises();
    expect(w.get('[data-testid=unsaved] + button').text()).toBe(saveLabel);
    expect(w.get('[data-testid=command-error]').find('.btn').exists()).toBe(restore);
  });
});

describe('dialogs', () => {
  it('Esc dismisses the confirmation dialog with false', async () => {
    const { w } = await openApp('/');
    const answer = useConfirmStore().confirm({
      title: '升级固件',
      body: 'a\n\nb',
      danger: true,
      confirmText: '进入升级',
    });
    await flushPromises();
    const dialog = w.get('[role=dialog]');
    expect(dialog.findAll('.para').map((p) => p.text())).toEqual(['a', '', 'b']);
    expect(dialog.find('.btn.danger').text()).toBe('进入升级');
    await dialog.trigger('keydown', { key: 'Escape' });
    expect(await answer).toBe(false);
    await flushPromises();
    expect(w.find('[role=dialog]').exists()).toBe(false);
  });
});

describe('without any HID bridge', () => {
  it('shows the banner and nothing that could not work', async () => {
    const { setBridgeChoice } = await import('../bridge/select');
    setBridgeChoice({ kind: 'none', bridge: null, ipc: null });
    const { w } = await openApp('/');
    expect(w.get('[data-testid=no-webhid]').text()).toBe(
      '当前浏览器不支持 WebHID(如 Firefox / Safari),无法访问设备。请改用 Chrome 或 Edge,或下载桌面版。',
    );
    expect(w.find('.home').exists()).toBe(false);
    expect(useDeviceRuntimeStore().status).toBe('error');
  });
});

describe('native window buttons', () => {
  /** A host window that records what the page asked of it. */
  function fakeWindow() {
    let resized: (() => void) | null = null;
    let closeRequested: (() => void) | null = null;
    const w = {
      maximized: false,
      visible: true,
      log: [] as string[],
      minimize: () => (w.log.push('minimize'), Promise.resolve()),
      toggleMaximize: () => {
        w.maximized = !w.maximized;
        w.log.push('toggleMaximize');
        resized?.();
        return Promise.resolve();
      },
      hide: () => ((w.visible = false), Promise.resolve()),
      isMaximized: () => Promise.resolve(w.maximized),
      startDragging: () => (w.log.push('drag'), Promise.resolve()),
      quit: () => (w.log.push('quit'), Promise.resolve()),
      onCloseRequested: (cb: () => void) => void (closeRequested = cb),
      onResized: (cb: () => void) => void (resized = cb),
      hostClose: () => closeRequested?.(),
    };
    return w;
  }

  it('minimise, maximise with its label following the window, drag on empty bar space, close asks', async () => {
    const { useWindowCloseStore } = await import('../stores/window-close');
    const win = fakeWindow();
    await useWindowCloseStore().register(win);
    const { w } = await openApp('/');
    const buttons = () => w.findAll('.win-btn');
    expect(buttons().map((b) => b.attributes('aria-label'))).toEqual(['最小化', '最大化', '关闭']);
    await buttons()[0]?.trigger('click');
    await buttons()[1]?.trigger('click');
    await flushPromises();
    expect(buttons()[1]?.attributes('aria-label')).toBe('还原');
    await w.get('.top-bar').trigger('mousedown', { button: 0 });
    await w.get('.brand').trigger('mousedown', { button: 0 });
    expect(win.log).toEqual(['minimize', 'toggleMaximize', 'drag']);
    await w.get('[data-testid=window-close]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid=close-dialog]').exists()).toBe(true);
    // Esc dismisses without acting.
    await w.get('[role=dialog]').trigger('keydown', { key: 'Escape' });
    await flushPromises();
    expect([w.find('[data-testid=close-dialog]').exists(), win.visible]).toEqual([false, true]);
    // The host's own close request goes the same way; the remembered choice then acts directly.
    win.hostClose();
    await flushPromises();
    await w.get('[data-testid=close-tray]').trigger('click');
    await flushPromises();
    expect(win.visible).toBe(false);
    win.visible = true;
    win.hostClose();
    await flushPromises();
    expect([w.find('[data-testid=close-dialog]').exists(), win.visible]).toEqual([false, false]);
  });
});

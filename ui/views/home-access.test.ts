import { describe, expect, it } from 'vitest';
import type { HidAccessReport } from '../bridge/hid-access';
import { setBridgeChoice } from '../bridge/select';
import type { HostIpc } from '../bridge/types';
import { SETTINGS_KEY } from '../stores/settings';
import { record, type DeviceSimulator } from '../testing/fake-device-runtime';
import { mountedAppPerTest, advance, openApp } from '../testing/app-harness';

const RULE = '/etc/udev/rules.d/70-veltrix.rules';
const DENIED = [{ node: '/dev/hidraw3', vendorId: 0x5d3e, productId: 0xf00c }];
const report = (over: Partial<HidAccessReport> = {}): HidAccessReport => ({
  denied: DENIED,
  rule: RULE,
  ruleInstalled: false,
  ruleText: 'KERNEL=="hidraw*", ATTRS{idVendor}=="5d3e", TAG+="uaccess"\n',
  ...over,
});

/** A host answering the access check from `answers` in turn (the last repeats) and the install as told. */
function fakeHost(answers: (HidAccessReport | Error)[], install: () => Promise<null> = () => Promise.resolve(null)) {
  const calls: string[] = [];
  let n = 0;
  const ipc: HostIpc = {
    invoke: <T>(cmd: string) => {
      calls.push(cmd);
      if (cmd === 'hid_install_udev_rule') return install() as Promise<T>;
      if (cmd !== 'hid_access_check') return Promise.resolve(null as T);
      const a = answers[Math.min(n++, answers.length - 1)];
      return a instanceof Error ? Promise.reject(a) : Promise.resolve(a as T);
    },
    listen: () => undefined,
    unlisten: () => undefined,
  };
  return { ipc, calls };
}

let sim: DeviceSimulator;
function useHost(host: { ipc: HostIpc }) {
  setBridgeChoice({ kind: 'desktop', bridge: sim.bridge(), ipc: host.ipc });
}

mountedAppPerTest((s) => (sim = s));

describe('home view: keypads this user may not open', () => {
  it.each([
    ['nothing denied', [report({ denied: [] })], false],
    ['a host without the check', [new Error('unknown command: hid_access_check')], false],
    ['an answer of another shape', [{ denied: 'x' } as unknown as HidAccessReport], false],
    ['a denied node', [report()], true],
  ])('%s', async (_name, answers, shown) => {
    useHost(fakeHost(answers));
    const { w } = await openApp('/', 500);
    expect(w.find('[data-testid=hid-access]').exists()).toBe(shown);
  });

  it('names the node and the rule in plain words and offers to install it', async () => {
    useHost(fakeHost([report()]));
    const { w } = await openApp('/', 500);
    const box = w.get('[data-testid=hid-access]');
    expect(box.text()).toContain('检测到键盘，但没有权限打开它');
    expect(box.text()).toContain(`当前用户无权打开 /dev/hidraw3。Linux 需要一条 udev 规则（${RULE}）`);
    expect(box.find('pre').text()).toContain('TAG+="uaccess"');
    expect(w.get('[data-testid=hid-access-install]').text()).toBe('安装 udev 规则');
    expect(w.find('[data-testid=hid-access-replug]').exists()).toBe(false);
  });

  it.each([
    ['en', 'A keypad is plugged in, but Veltrix may not open it', 'Install the udev rule'],
    ['ja', 'キーパッドが接続されていますが、開く権限がありません', 'udev ルールをインストール'],
    ['ko', '키패드가 연결되었지만 열 권한이 없습니다', 'udev 규칙 설치'],
  ] as const)('speaks %s', async (locale, title, button) => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ locale }));
    useHost(fakeHost([report()]));
    const { w } = await openApp('/', 500);
    expect(w.get('[data-testid=hid-access]').text()).toContain(title);
    expect(w.get('[data-testid=hid-access]').text()).toContain(RULE);
    expect(w.get('[data-testid=hid-access-install]').text()).toBe(button);
  });

  it('installing shows progress, then the replug hint while the node stays denied', async () => {
    let finish: (v: null) => void = () => undefined;
    const host = fakeHost([report(), report({ ruleInstalled: true })], () => new Promise((r) => (finish = r)));
    useHost(host);
    const { w } = await openApp('/', 500);
    await w.get('[data-testid=hid-access-install]').trigger('click');
    expect(w.get('[data-testid=hid-access-install]').text()).toBe('正在安装…');
    expect(w.get('[data-testid=hid-access-install]').attributes('disabled')).toBeDefined();
    finish(null);
    await advance(100);
    expect(host.calls.filter((c) => c === 'hid_install_udev_rule')).toHaveLength(1);
    expect(w.get('[data-testid=hid-access-replug]').text()).toBe('规则已安装。请拔下键盘再插上，让规则生效。');
    expect(w.find('[data-testid=hid-access-install]').exists()).toBe(false);
  });

  it('a dismissed password dialog is reported and the button comes back', async () => {
    const host = fakeHost([report()], () => Promise.reject(new Error('pkexec: dismissed')));
    useHost(host);
    const { w } = await openApp('/', 500);
    await w.get('[data-testid=hid-access-install]').trigger('click');
    await advance(100);
    expect(w.get('[data-testid=hid-access-error]').text()).toBe('没能安装规则：pkexec: dismissed');
    expect(w.get('[data-testid=hid-access-install]').attributes('disabled')).toBeUndefined();
  });

  it('asks again when the device list changes, and the notice goes once the node opens', async () => {
    const host = fakeHost([report(), report({ denied: [] })]);
    useHost(host);
    const { w } = await openApp('/', 500);
    expect(w.find('[data-testid=hid-access]').exists()).toBe(true);
    sim.add(record(0xf00a, 'B'));
    sim.add(record(0xf004, 'C'));
    await w.get('.empty .btn:not(.primary)').trigger('click');
    await advance(1000);
    expect(host.calls.filter((c) => c === 'hid_access_check').length).toBeGreaterThanOrEqual(2);
    expect(w.find('[data-testid=hid-access]').exists()).toBe(false);
  });
});

import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import type { HostWindow } from '../services/host-window';
import { SETTINGS_KEY, useSettingsStore } from './settings';
import { useWindowCloseStore } from './window-close';

/** A window that remembers whether it is shown and whether the process was asked to quit. */
class FakeWindow implements HostWindow {
  visible = true;
  quitRequested = false;
  private closeCb: (() => void) | null = null;
  minimize = () => Promise.resolve();
  toggleMaximize = () => Promise.resolve();
  isMaximized = () => Promise.resolve(false);
  startDragging = () => Promise.resolve();
  onResized = () => undefined;
  hide() {
    this.visible = false;
    return Promise.resolve();
  }
  quit() {
    this.quitRequested = true;
    return Promise.resolve();
  }
  onCloseRequested(cb: () => void) {
    this.closeCb = cb;
  }
  /** The user clicks the close button: the host only reports it. */
  clickClose() {
    this.closeCb?.();
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('window close', () => {
  beforeEach(() => {
    localStorage.clear();
    setActivePinia(createPinia());
  });

  it.each([
    ['tray', false, false],
    ['exit', true, true],
  ] as const)('closeAction %s acts without asking', async (action, quits, stillVisible) => {
    useSettingsStore().closeAction = action;
    const w = new FakeWindow();
    const store = useWindowCloseStore();
    await store.register(w);
    w.clickClose();
    await flush();
    expect(store.dialogOpen).toBe(false);
    expect([w.quitRequested, w.visible]).toEqual([quits, stillVisible]);
  });

  it('"ask" with remember checked stores the choice, so the next close does not ask', async () => {
    const w = new FakeWindow();
    const store = useWindowCloseStore();
    await store.register(w);
    w.clickClose();
    await flush();
    expect([store.dialogOpen, store.remember, w.visible]).toEqual([true, true, true]);
    await store.choose('tray');
    expect([store.dialogOpen, w.visible]).toEqual([false, false]);
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? '{}')).toMatchObject({ closeAction: 'tray' });
    w.visible = true;
    w.clickClose();
    await flush();
    expect([store.dialogOpen, w.visible]).toEqual([false, false]);
  });

  it('"ask" with remember unchecked acts once and asks again next time', async () => {
    const w = new FakeWindow();
    const store = useWindowCloseStore();
    await store.register(w);
    w.clickClose();
    await flush();
    store.remember = false;
    await store.choose('exit');
    expect(w.quitRequested).toBe(true);
    expect(useSettingsStore().closeAction).toBe('ask');
    w.clickClose();
    await flush();
    expect(store.dialogOpen).toBe(true);
    // Dismissing does nothing.
    store.dismiss();
    expect([store.dialogOpen, w.visible]).toEqual([false, true]);
  });
});

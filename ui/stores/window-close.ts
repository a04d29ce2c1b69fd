import { defineStore } from 'pinia';
import { ref, shallowRef } from 'vue';
import type { HostWindow } from '../services/host-window';
import { useSettingsStore, type CloseAction } from './settings';

/** What the window's close button does in the desktop app. */
export const useWindowCloseStore = defineStore('window-close', () => {
  const settings = useSettingsStore();
  const dialogOpen = ref(false);
  const remember = ref(true);
  const hostWindow = shallowRef<HostWindow | null>(null);

  async function perform(action: Exclude<CloseAction, 'ask'>): Promise<void> {
    const w = hostWindow.value;
    if (!w) return;
    if (action === 'tray') await w.hide();
    else await w.quit();
  }

  async function onCloseRequested(): Promise<void> {
    const action = settings.closeAction;
    if (action === 'ask') {
      remember.value = true;
      dialogOpen.value = true;
      return;
    }
    await perform(action);
  }

  async function choose(action: Exclude<CloseAction, 'ask'>): Promise<void> {
    if (remember.value) settings.closeAction = action;
    dialogOpen.value = false;
    await perform(action);
  }

  function dismiss(): void {
    dialogOpen.value = false;
  }

  async function register(w: HostWindow): Promise<void> {
    hostWindow.value = w;
    await w.onCloseRequested(() => void onCloseRequested());
  }

  return { dialogOpen, remember, hostWindow, register, onCloseRequested, choose, dismiss };
});

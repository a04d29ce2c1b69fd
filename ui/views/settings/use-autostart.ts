// The "start with the system" switch shows what the host says, not what we asked for: every
// change is followed by a fresh read, and a failed change puts the switch back.
import { ref } from 'vue';
import { errorText, type HostIpc } from '../../bridge/types';
import { useSettingsStore } from '../../stores/settings';

export function useAutostart(ipc: HostIpc | null) {
  const settings = useSettingsStore();
  const enabled = ref(settings.launchOnBoot);
  const busy = ref(false);
  const error = ref<string | null>(null);

  async function read(): Promise<void> {
    if (!ipc) return;
    const on = (await ipc.invoke<boolean>('autostart_is_enabled')) === true;
    enabled.value = on;
    settings.launchOnBoot = on;
  }

  async function refresh(): Promise<void> {
    try {
      await read();
    } catch (e) {
      error.value = errorText(e);
    }
  }

  async function set(on: boolean): Promise<boolean> {
    if (!ipc || busy.value) return false;
    const before = enabled.value;
    busy.value = true;
    enabled.value = on;
    error.value = null;
    try {
      await ipc.invoke(on ? 'autostart_enable' : 'autostart_disable');
      await read();
      return true;
    } catch (e) {
      enabled.value = before;
      error.value = errorText(e);
      return false;
    } finally {
      busy.value = false;
    }
  }

  return { enabled, busy, error, refresh, set };
}

import { ref, watch, type Ref } from 'vue';
import type { HostWindow } from '../services/host-window';

/** Whether the native window is maximised, refreshed on every resize the host reports. */
export function useHostWindowMaximized(hostWindow: Readonly<Ref<HostWindow | null>>) {
  const maximized = ref(false);

  async function refresh(): Promise<void> {
    try {
      maximized.value = (await hostWindow.value?.isMaximized()) ?? false;
    } catch {
      // The label stays as it was.
    }
  }

  async function toggle(): Promise<void> {
    await hostWindow.value?.toggleMaximize();
    await refresh();
  }

  watch(
    hostWindow,
    (w) => {
      if (!w) return;
      void w.onResized(() => void refresh());
      void refresh();
    },
    { immediate: true },
  );

  return { maximized, refresh, toggle };
}

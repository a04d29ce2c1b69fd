// Live key travel for the performance view: debug snapshots read one at a time, each 67 ms after the
// last answer, while the view is open and the window has focus.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';
import type { ModelStore } from '../../stores/model-store';

export const TRAVEL_POLL_MS = 67;
export const TRAVEL_TIMEOUT_MS = 200;

export function useLiveTravel(store: Ref<ModelStore>): Ref<number[] | null> {
  const travel = ref<number[] | null>(null);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;

  async function poll(): Promise<void> {
    timer = null;
    if (stopped) return;
    const active = typeof document === 'undefined' || (document.hasFocus() && document.visibilityState !== 'hidden');
    if (active && store.value.isConnected) {
      const t = await store.value.readTravel(TRAVEL_TIMEOUT_MS);
      if (t) travel.value = t;
    }
    if (!stopped) timer = setTimeout(() => void poll(), TRAVEL_POLL_MS);
  }

  onMounted(() => void poll());
  onBeforeUnmount(() => {
    stopped = true;
    if (timer) clearTimeout(timer);
  });
  return travel;
}

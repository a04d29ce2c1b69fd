// Live key travel for the performance view, from the store's shared debug poller: 67 ms after each
// answer, while the view is open and the window has focus.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';
import type { DebugSnapshot } from '../../stores/device-tools';
import type { ModelStore } from '../../stores/model-store';

export const TRAVEL_POLL_MS = 67;

/** Travel in percent (0..100) per key, side buttons as 0 or 100. */
export function travelOf(snap: DebugSnapshot): number[] {
  const keys = (snap.hallKeys ?? []).map((k) => Math.min(100, Math.max(0, Math.floor((k.pressPercentage ?? 0) / 2))));
  return [...keys, ...(snap.sideButtons ?? []).map((b) => (b ? 100 : 0))];
}

export function useLiveTravel(store: Ref<ModelStore>): Ref<number[] | null> {
  const travel = ref<number[] | null>(null);
  let stop: (() => void) | null = null;
  onMounted(() => {
    stop = store.value.watchDebug(TRAVEL_POLL_MS, (snap) => {
      // Keys at rest most of the time: an unchanged reading must not re-render the key grid.
      const next = travelOf(snap);
      const last = travel.value;
      if (!last || last.length !== next.length || next.some((v, i) => v !== last[i])) travel.value = next;
    });
  });
  onBeforeUnmount(() => stop?.());
  return travel;
}

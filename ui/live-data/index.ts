// UI-wide live data for the lighting stream and the secondary screen.
import { toRef } from 'vue';
import { useSettingsStore } from '../stores/settings';
import { useProductV3Store } from '../stores/product-v3';
import { SharedGameState } from './game-state';

export { sharedAudio, SharedAudioCapture, type AudioLease, type AudioReading } from './audio';
export { sharedStats, sharedNowPlaying, SharedPoller, LIVE_POLL_MS } from './pollers';
export { SharedGameState } from './game-state';

let gsi: SharedGameState | null = null;

/** The game-state receiver on the settings' `gsiPort` (call with Pinia active). */
export function sharedGameState(): SharedGameState {
  gsi ??= new SharedGameState(toRef(useSettingsStore(), 'gsiPort'));
  return gsi;
}

/**
 * The V3's live key states: the device tools' poll runs at its fast pace while references are
 * held, unfocused as well. Always release what you acquire.
 */
export function v3KeyStates() {
  const store = useProductV3Store();
  return {
    acquire: () => store.acquireKeyState(),
    release: () => store.releaseKeyState(),
    current: (): boolean[] => store.keyStates(),
  };
}

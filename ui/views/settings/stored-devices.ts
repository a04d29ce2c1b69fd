// Device memory kept by serial number: the auto-stream lists of the lighting stream and the
// secondary-screen stream. The devices' own settings and the PC macros are not touched.
import { useV3LedStreamStore } from '../../lighting/stores';
import { useScreenStreamStore } from '../../screen/stream-store';

export function clearStoredDevices(): void {
  useV3LedStreamStore().clearStoredDevices();
  useScreenStreamStore().clearStoredDevices();
}

// The host has one audio capture; lighting and the screen share it by reference. The capture
// runs while anyone holds a reference, on the device the latest holder asked for.
import { shallowRef } from 'vue';
import { hostIpc, type TypedHostIpc } from '../src/host/ipc';

export interface AudioReading {
  freq: Uint8Array;
  wave: Uint8Array;
}

export interface AudioLease {
  /** Asks for another device (null or "" = the default output); restarts the capture when it differs. */
  setDevice(name: string | null): void;
  release(): void;
}

export class SharedAudioCapture {
  readonly latest = shallowRef<AudioReading | null>(null);
  readonly running = shallowRef(false);
  private holders = new Map<number, string | null>();
  private nextId = 1;
  private device: string | null | undefined = undefined;
  private reading = false;
  // Start and stop go to the host in order.
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly ipc: () => TypedHostIpc | null = hostIpc) {}

  get available(): boolean {
    return this.ipc() !== null;
  }

  acquire(deviceName: string | null): AudioLease {
    const id = this.nextId++;
    this.holders.set(id, deviceName || null);
    this.sync(deviceName || null);
    return {
      setDevice: (name) => {
        if (!this.holders.has(id)) return;
        this.holders.set(id, name || null);
        this.sync(name || null);
      },
      release: () => {
        if (!this.holders.delete(id)) return;
        this.sync(null);
      },
    };
  }

  /** Asks for a new reading unless one is on its way; the answer replaces `latest` when it comes. */
  requestRead(): void {
    const ipc = this.ipc();
    if (!ipc || this.reading || !this.running.value) return;
    this.reading = true;
    ipc
      .invoke('audio_capture_read', {})
      .then((r) => {
        if (this.running.value)
          this.latest.value = { freq: Uint8Array.from(r.spectrum), wave: Uint8Array.from(r.wave) };
      })
      .catch(() => undefined)
      .finally(() => (this.reading = false));
  }

  async listDevices(): Promise<string[]> {
    const ipc = this.ipc();
    if (!ipc) return [];
    try {
      return await ipc.invoke('audio_list_output_devices', {});
    } catch {
      return [];
    }
  }

  /** Starts, restarts or stops the capture so that it matches the holders. */
  private sync(wanted: string | null): void {
    const ipc = this.ipc();
    if (!ipc) return;
    const held = this.holders.size > 0;
    this.chain = this.chain.then(async () => {
      if (!held) {
        if (this.device === undefined) return;
        this.device = undefined;
        this.running.value = false;
        this.latest.value = null;
        await ipc.invoke('audio_capture_stop', {}).catch(() => undefined);
        return;
      }
      if (this.device === wanted && this.running.value) return;
      if (this.device !== undefined) await ipc.invoke('audio_capture_stop', {}).catch(() => undefined);
      this.device = wanted;
      try {
        await ipc.invoke('audio_capture_start', { deviceName: wanted });
        this.running.value = true;
      } catch {
        // Retried on the next change of holders or device.
        this.running.value = false;
        this.device = undefined;
      }
    });
  }

  /** Resolves once the host has been told everything asked so far. */
  settled(): Promise<void> {
    return this.chain.then(() => undefined);
  }
}

let shared: SharedAudioCapture | null = null;
export function sharedAudio(): SharedAudioCapture {
  shared ??= new SharedAudioCapture();
  return shared;
}

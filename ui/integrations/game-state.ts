// One game-state receiver for every script that wants game state: the host listens only while
// someone holds a reference, on the port of the settings.
import { defineStore } from 'pinia';
import { ref, shallowRef, watch } from 'vue';
import { bridgeChoice } from '../bridge/select';
import { errorText, type EventCallback, type HostIpc } from '../bridge/types';
import { useSettingsStore } from '../stores/settings';

export const useGameStateStore = defineStore('game-state', () => {
  const settings = useSettingsStore();
  /** The last posted document, unchanged; null until one arrives and after the last release. */
  const state = shallowRef<unknown>(null);
  const running = ref(false);
  const lastError = ref<string | null>(null);

  let refs = 0;
  let ipc: HostIpc | null = null;
  let chain: Promise<void> = Promise.resolve();
  const run = (step: () => Promise<void>): Promise<void> => (chain = chain.then(step));

  const onUpdate: EventCallback = (payload) => {
    if (refs > 0) state.value = payload;
  };

  async function stopReceiver(host: HostIpc): Promise<void> {
    running.value = false;
    await Promise.resolve(host.unlisten('gsi-update', onUpdate)).catch(() => undefined);
    await host.invoke('gsi_stop').catch(() => undefined);
  }

  async function startReceiver(host: HostIpc): Promise<boolean> {
    try {
      await host.listen('gsi-update', onUpdate);
      await host.invoke('gsi_start', { port: settings.gsiPort });
      running.value = true;
      lastError.value = null;
      return true;
    } catch (e) {
      lastError.value = errorText(e);
      await stopReceiver(host);
      return false;
    }
  }

  /**
   * Takes a reference; the first one starts the receiver. Resolves false when the start failed,
   * in which case the reference is already given back (scripts then run without game state).
   */
  function acquire(): Promise<boolean> {
    ipc ??= bridgeChoice().ipc;
    const host = ipc;
    if (!host) return Promise.resolve(false);
    let ok = true;
    refs++;
    return run(async () => {
      if (refs > 0 && !running.value) {
        ok = await startReceiver(host);
        if (!ok) refs = Math.max(0, refs - 1);
      }
    }).then(() => ok);
  }

  /** Gives a reference back; the last one stops the receiver and forgets the state. */
  function release(): Promise<void> {
    if (refs === 0) return chain;
    refs--;
    const host = ipc;
    return run(async () => {
      if (refs === 0 && running.value && host) {
        await stopReceiver(host);
        state.value = null;
      }
    });
  }

  watch(
    () => settings.gsiPort,
    (next, prev) => {
      const host = ipc;
      if (next === prev || !host) return;
      void run(async () => {
        if (!running.value) return;
        // The host moves a running receiver to a new port by itself.
        try {
          await host.invoke('gsi_start', { port: next });
          lastError.value = null;
        } catch (e) {
          lastError.value = errorText(e);
          await stopReceiver(host);
        }
      });
    },
  );

  return { state, running, lastError, acquire, release, refCount: () => refs };
});

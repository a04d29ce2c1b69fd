// The analog-key bridge follows its setting for the page's life: the host runs the WebSocket
// server, this store answers each client message from the connected keypads.
import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import { bridgeChoice } from '../bridge/select';
import { errorText, type EventCallback, type HostIpc } from '../bridge/types';
import { useDevicesStore } from '../stores/devices';
import { useKivoV2SeGen2Store } from '../stores/kivo-v2-se-gen2';
import { useKivoV2Store } from '../stores/kivo-v2';
import { useProductV3Store } from '../stores/product-v3';
import { useSettingsStore } from '../stores/settings';
import { AdcResponder, type BridgeProvider, type FallbackKey } from './adc-responder';

export const STATUS_POLL_MS = 1500;

interface SessionStoreLike {
  activeStableId: string | null;
  get(id: string): { sessionHandle: number } | undefined;
  isConnectedRec(rec: never): boolean;
  readDebug: BridgeProvider['readDebug'];
}

function storeProvider(store: () => SessionStoreLike, fallbackKey: FallbackKey, scale: number): BridgeProvider {
  const devices = useDevicesStore();
  return {
    fallbackKey,
    scale,
    active() {
      const s = store();
      const id = s.activeStableId;
      const rec = id ? s.get(id) : undefined;
      if (!id || !rec || !(rec.sessionHandle > 0) || !s.isConnectedRec(rec as never)) return null;
      const listed = devices.findByStableId(id);
      const target = listed?.target;
      return {
        stableId: id,
        product: target?.kind === 'product' ? target.productKey : null,
        label: listed?.displayName ?? null,
      };
    },
    readDebug: (ms) => store().readDebug(ms),
  };
}

/**
 * V3 (with the Orlo), then V2, then V2 SE: the order a frame falls back through. Every model's
 * snapshot reports travel in half percent (0..200), the V3 family's included, so all are halved.
 */
export function modelProviders(): BridgeProvider[] {
  return [
    storeProvider(() => useProductV3Store() as unknown as SessionStoreLike, 'kivo-v3', 0.5),
    storeProvider(() => useKivoV2Store() as unknown as SessionStoreLike, 'kivo-v2', 0.5),
    storeProvider(() => useKivoV2SeGen2Store() as unknown as SessionStoreLike, 'kivo-v2-se-gen2', 0.5),
  ];
}

interface BridgeRequest {
  id: number;
  msg: string;
}

export const useAdcBridgeStore = defineStore('adc-bridge', () => {
  const settings = useSettingsStore();
  const running = ref(false);
  const port = ref(0);
  const clients = ref(0);
  /** Why the last start failed; cleared by a successful start. */
  const startError = ref<string | null>(null);
  const frames = ref(0);
  const lastError = ref<string | null>(null);

  let responder: AdcResponder | null = null;
  let ipc: HostIpc | null = null;
  let listening = false;
  let statusTimer: ReturnType<typeof setInterval> | null = null;
  // Start, stop and port changes run one after another in the order the settings changed.
  let chain: Promise<void> = Promise.resolve();

  const onRequest: EventCallback = (payload) => {
    const req = payload as BridgeRequest;
    const r = responder;
    const host = ipc;
    if (!r || !host || typeof req?.id !== 'number') return;
    void r.answer(typeof req.msg === 'string' ? req.msg : '').then((answer) => {
      frames.value = r.frames;
      lastError.value = r.lastError;
      return host.invoke('adc_bridge_respond', { id: req.id, json: JSON.stringify(answer) }).catch(() => undefined);
    });
  };

  async function refreshStatus(): Promise<void> {
    if (!ipc) return;
    try {
      const s = await ipc.invoke<{ running: boolean; port: number; clients: number }>('adc_bridge_status');
      running.value = s.running;
      port.value = s.port;
      clients.value = s.clients;
    } catch {
      // The next tick asks again.
    }
  }

  async function unsubscribe(): Promise<void> {
    if (!listening || !ipc) return;
    listening = false;
    await Promise.resolve(ipc.unlisten('adc-bridge-request', onRequest)).catch(() => undefined);
  }

  function stopStatusPoll(): void {
    if (statusTimer !== null) clearInterval(statusTimer);
    statusTimer = null;
  }

  async function turnOn(wanted: number): Promise<void> {
    const host = ipc;
    if (!host) return;
    try {
      if (!listening) {
        listening = true;
        await host.listen('adc-bridge-request', onRequest);
      }
      await host.invoke('adc_bridge_start', { port: wanted });
      startError.value = null;
      statusTimer ??= setInterval(() => void refreshStatus(), STATUS_POLL_MS);
      await refreshStatus();
    } catch (e) {
      startError.value = errorText(e);
      stopStatusPoll();
      await unsubscribe();
      running.value = false;
      settings.adcBridgeEnabled = false;
    }
  }

  async function turnOff(): Promise<void> {
    stopStatusPoll();
    await unsubscribe();
    if (!ipc) return;
    await ipc.invoke('adc_bridge_stop').catch(() => undefined);
    await refreshStatus();
    running.value = false;
  }

  function apply(on: boolean, wanted: number): void {
    chain = chain.then(() => (on ? turnOn(wanted) : turnOff()));
  }

  let started = false;
  /** Desktop only: follows `adcBridgeEnabled` and `adcBridgePort` from now on. */
  function start(providers: BridgeProvider[] = modelProviders()): void {
    if (started) return;
    ipc = bridgeChoice().ipc;
    if (!ipc) return;
    started = true;
    responder = new AdcResponder(providers);
    watch(
      () => [settings.adcBridgeEnabled, settings.adcBridgePort] as const,
      ([on, wanted], old) => {
        if (on) apply(true, wanted);
        else if (old?.[0]) apply(false, wanted);
      },
      { immediate: true },
    );
  }

  /** Settles once every queued start or stop has run (tests, and the view's switch). */
  const idle = () => chain;

  return { running, port, clients, startError, frames, lastError, start, idle, refreshStatus };
});

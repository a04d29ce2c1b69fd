// The three stream stores bound to the model stores, the host and the shared live data.
import { defineStore } from 'pinia';
import { bytesToBase64 } from '../bridge/base64';
import { bridgeChoice } from '../bridge/select';
import { errorText } from '../bridge/types';
import { sharedAudio, sharedGameState, v3KeyStates } from '../live-data';
import { createScriptRunner } from '../scripting';
import { backgroundTimer } from '../services/background-timer';
import { hostIpc } from '../src/host/ipc';
import { callHid } from '../stores/device-tools';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useKivoV2SeGen2Store } from '../stores/kivo-v2-se-gen2';
import { useKivoV2Store } from '../stores/kivo-v2';
import { useProductV3Store } from '../stores/product-v3';
import type { ModelStore } from '../stores/model-store';
import type { ProductKey } from '../services/products';
import type { LedCommands, StreamSessions } from './engine';
import { STREAM_PACKET_SIZE, v3LedHeadsBase64, v3LedPacketBase64 } from './packets';
import { visibilityTimer } from './visibility-timer';
import { createStreamStore, type StreamDeps, type StreamStoreConfig } from './stream-store';

/** "session not ready": a frame for a device without an open session. */
export const SESSION_NOT_READY = 'session 未就绪';

function ledCommands(store: ModelStore, prefix: 'KivoV3' | 'KivoV2' | 'KivoV2SeGen2'): LedCommands {
  const runtime = useDeviceRuntimeStore();
  const session = (id: string) => {
    const rec = store.get(id);
    const hid = runtime.hid;
    if (!rec || !store.isConnectedRec(rec) || !hid) throw new Error(SESSION_NOT_READY);
    return { hid, h: rec.sessionHandle };
  };
  return {
    async startLedStream(id, quiet) {
      if (quiet) {
        const s = session(id);
        await callHid(s.hid, `Start${prefix}LedStreamAsync`, s.h);
        return;
      }
      const out = await store.runCommand(id, 'StartLedStream', 'session.notConnected', (hid, h) =>
        callHid(hid, `Start${prefix}LedStreamAsync`, h),
      );
      if (!out.ok) throw new Error(out.error);
    },
    async stopLedStream(id) {
      const s = session(id);
      await callHid(s.hid, `Stop${prefix}LedStreamAsync`, s.h);
    },
    async sendLedFrame(id, rgb) {
      const s = session(id);
      await callHid(s.hid, `Send${prefix}LedFrameAsync`, s.h, bytesToBase64(rgb));
    },
    hasSession: (id) => (store.get(id)?.sessionHandle ?? 0) !== 0,
    isUploadingImage: (id) => store.get(id)?.isUploadingImage === true,
    suspectLost: (id) => store.scheduleHandleCheck(id),
  };
}

type StreamIpc = Pick<NonNullable<ReturnType<typeof hostIpc>>, 'invoke'>;

function hostStreamSessions(): StreamSessions | null {
  const ipc = hostIpc();
  if (!ipc || bridgeChoice().kind !== 'desktop') return null;
  return streamSessionsOver(ipc);
}

/** The V3 stream session over the host's commands. */
export function streamSessionsOver(ipc: StreamIpc): StreamSessions {
  return {
    open: (stableId) => ipc.invoke('hid_open_stream_session', { stableId }),
    writeFrame: async (sessionHandle, rgb) => {
      try {
        await ipc.invoke('hid_stream_write_packets', {
          sessionHandle,
          base64Bytes: v3LedPacketBase64(rgb),
          packetSize: STREAM_PACKET_SIZE,
        });
      } catch (e) {
        throw new Error(errorText(e));
      }
    },
    writeFrames: async (sessionHandle, frames, spacingMs) => {
      try {
        await ipc.invoke('hid_stream_write_paced', {
          sessionHandle,
          ...v3LedHeadsBase64(frames),
          packetSize: STREAM_PACKET_SIZE,
          spacingUs: Math.round(spacingMs * 1000),
        });
      } catch (e) {
        throw new Error(errorText(e));
      }
    },
    close: async (sessionHandle) => {
      await ipc.invoke('hid_close_session', { sessionHandle });
    },
  };
}

function deps(store: ModelStore, model: ProductKey, live: boolean): StreamDeps {
  const prefix = model === 'v3' ? 'KivoV3' : model === 'v2' ? 'KivoV2' : 'KivoV2SeGen2';
  const desktop = bridgeChoice().kind === 'desktop';
  const audio = sharedAudio();
  const gsi = live ? sharedGameState() : null;
  const keys = live ? v3KeyStates() : null;
  return {
    commands: ledCommands(store, prefix),
    sessions: live ? hostStreamSessions() : null,
    desktop,
    timer: visibilityTimer(backgroundTimer()),
    now: () => performance.now(),
    makeRunner: () => createScriptRunner(),
    devices: () =>
      store.myDevices
        .filter((d) => d.target.kind === 'product' && d.target.productKey === model)
        .map((d) => ({
          stableId: d.raw.stableId,
          serial: d.raw.serialNumber || d.raw.stableId,
          connected: store.isConnectedRec(store.get(d.raw.stableId)),
        })),
    audio: desktop
      ? {
          acquire: (name) => audio.acquire(name),
          requestRead: () => audio.requestRead(),
          latest: () => audio.latest.value,
          listDevices: () => audio.listDevices(),
        }
      : null,
    keys,
    gsi: gsi ? { acquire: () => gsi.acquire(), release: () => gsi.release(), latest: () => gsi.latest.value } : null,
  };
}

export const V3_STREAM: StreamStoreConfig = {
  id: 'v3-led-stream',
  storageKey: 'veltrix:v3-led-stream:v1',
  leds: 7,
  live: true,
};
export const V2_STREAM: StreamStoreConfig = {
  id: 'v2-led-stream',
  storageKey: 'veltrix:v2-led-stream:v1',
  leds: 4,
  live: false,
};
export const V2SE_STREAM: StreamStoreConfig = {
  id: 'v2se-led-stream',
  storageKey: 'veltrix:v2se-led-stream:v1',
  leds: 3,
  live: false,
};

export const useV3LedStreamStore = defineStore(V3_STREAM.id, () =>
  createStreamStore(V3_STREAM, deps(useProductV3Store(), 'v3', true)),
);
export const useV2LedStreamStore = defineStore(V2_STREAM.id, () =>
  createStreamStore(V2_STREAM, deps(useKivoV2Store(), 'v2', false)),
);
export const useV2SeLedStreamStore = defineStore(V2SE_STREAM.id, () =>
  createStreamStore(V2SE_STREAM, deps(useKivoV2SeGen2Store(), 'v2-se-gen2', false)),
);

/** The three stores share one shape. */
export type LedStreamStore = ReturnType<typeof useV3LedStreamStore>;

/** The stream store of a model with a lighting card, else null. */
export function useLedStreamStore(model: ProductKey): LedStreamStore | null {
  switch (model) {
    case 'v3':
      return useV3LedStreamStore();
    case 'v2':
      return useV2LedStreamStore() as unknown as LedStreamStore;
    case 'v2-se-gen2':
      return useV2SeLedStreamStore() as unknown as LedStreamStore;
    default:
      return null;
  }
}

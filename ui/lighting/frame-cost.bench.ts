// @vitest-environment jsdom
// What one frame of the LED stream costs on the page: the real stream store, frame loop, script
// runner protocol and lighting card (mounted, visible or scrolled away), with a host that answers
// each packet write after 1 ms and a script worker run in-process. Prints, per frame sent: component
// re-renders, DOM mutations, host calls and CPU time of this process.
// Run: npx vitest bench --run lighting/frame-cost.bench.ts
import { bench, describe } from 'vitest';
import { createApp, h, nextTick } from 'vue';
import { createPinia, defineStore, setActivePinia } from 'pinia';
import { makeI18n } from '../i18n';
import { CompileCache, ledApi, sameDecls, type ParamDecl } from '../scripting/core';
import type { FromWorker, ToWorker } from '../scripting/protocol';
import { ScriptRunner, type WorkerLike } from '../scripting/runner';
import { BackgroundTimer } from '../services/background-timer';
import LightingCard from './LightingCard.vue';
import { SAMPLE_SCRIPTS } from './scripts';
import { V3_STREAM, streamSessionsOver } from './stores';
import { createStreamStore, type StreamDeps } from './stream-store';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The script worker's LED path, in this process (no lock-down: nothing untrusted runs here). */
function inProcessWorker(): WorkerLike {
  const cache = new CompileCache<(api: unknown) => unknown>((src) => {
    try {
      return { fn: new Function('api', src) as (api: unknown) => unknown, error: null };
    } catch (e) {
      return { fn: null, error: String(e), line: null };
    }
  });
  const states = new Map<string, { state: Record<string, unknown>; decls: ParamDecl[] | null }>();
  const w: WorkerLike = {
    onmessage: null,
    onerror: null,
    terminate: () => undefined,
    postMessage(message: unknown) {
      const m = structuredClone(message) as ToWorker;
      let reply: FromWorker;
      if (m.op === 'run' && m.target === 'leds') {
        const slot = states.get(m.stateKey) ?? { state: {}, decls: null };
        states.set(m.stateKey, slot);
        const out = new Uint8Array(m.inputs.n * 3);
        const declared: ParamDecl[] = [];
        const c = cache.get(m.src);
        const t0 = performance.now();
        c.fn?.(ledApi(m.inputs, out, slot.state, declared));
        const ms = performance.now() - t0;
        const changed = sameDecls(slot.decls, declared) ? null : (slot.decls = declared);
        reply = { id: m.id, kind: 'run', status: 'ok', leds: out, error: null, line: null, params: changed, ms };
      } else {
        reply = { id: m.id, kind: 'reset', closeErrors: [] };
      }
      setTimeout(() => w.onmessage?.({ data: reply } as MessageEvent), 0);
    },
  };
  return w;
}

function deps(hostCalls: { n: number }): StreamDeps {
  return {
    commands: {
      startLedStream: () => Promise.resolve(),
      stopLedStream: () => Promise.resolve(),
      sendLedFrame: () => Promise.resolve(),
      hasSession: () => true,
      isUploadingImage: () => false,
      suspectLost: () => undefined,
    },
    sessions: streamSessionsOver({
      invoke: ((_cmd: string, args: unknown) => {
        hostCalls.n++;
        void JSON.stringify(args);
        return new Promise((r) => setTimeout(() => r(1), 1));
      }) as never,
    }),
    desktop: true,
    timer: new BackgroundTimer(() => null),
    now: () => performance.now(),
    makeRunner: () => new ScriptRunner({ makeWorker: inProcessWorker, isTrusted: () => true }),
    devices: () => [{ stableId: 'dev', serial: 'SN', connected: true }],
    audio: null,
    keys: null,
    gsi: null,
  };
}

async function measure(label: string, visible: boolean, effect: 'script' | 'rainbow') {
  localStorage.clear();
  const pinia = createPinia();
  setActivePinia(pinia);
  const hostCalls = { n: 0 };
  // Registered under the V3 store's id first, so the card finds this one.
  const store = defineStore(V3_STREAM.id, () => createStreamStore(V3_STREAM, deps(hostCalls)))();
  store.effect = effect;
  const plasma = SAMPLE_SCRIPTS.find((s) => s.id === 'plasma');
  if (plasma) store.addScriptFromSample(plasma.name, plasma.src);

  const g = globalThis as unknown as { IntersectionObserver: unknown };
  g.IntersectionObserver = class {
    constructor(private readonly cb: (e: { isIntersecting: boolean }[]) => void) {}
    observe() {
      this.cb([{ isIntersecting: visible }]);
    }
    disconnect() {}
  };
  const updates = new Map<string, number>();
  const el = document.createElement('div');
  document.body.append(el);
  const app = createApp({ render: () => h(LightingCard, { model: 'v3', stableId: 'dev', connected: true }) });
  app.use(pinia).use(makeI18n('en'));
  app.mixin({
    updated(this: { $options: { __name?: string } }) {
      const n = this.$options.__name ?? '?';
      updates.set(n, (updates.get(n) ?? 0) + 1);
    },
  });
  app.mount(el);
  let mutations = 0;
  new MutationObserver((list) => (mutations += list.length)).observe(el, {
    subtree: true,
    childList: true,
    attributes: true,
    characterData: true,
  });

  await store.start('dev');
  await sleep(500);
  updates.clear();
  mutations = 0;
  hostCalls.n = 0;
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  await sleep(3000);
  await nextTick();
  const secs = (performance.now() - t0) / 1000;
  const cpu = process.cpuUsage(cpu0);
  const frames = hostCalls.n;
  await store.stop();
  app.unmount();
  el.remove();

  const per = (n: number) => (n / Math.max(1, frames)).toFixed(2);
  const renders = [...updates].map(([k, v]) => `${k} ${per(v)}`).join(', ') || 'none';
  console.log(
    `${label}: ${(frames / secs).toFixed(1)} frames/s; per frame: re-renders {${renders}}, DOM mutations ${per(mutations)}, ` +
      `CPU ${((cpu.user + cpu.system) / 1000 / Math.max(1, frames)).toFixed(3)} ms (this process, jsdom included)`,
  );
}

describe('LED stream frame cost on the page', () => {
  for (const [label, visible, effect] of [
    ['script, card visible', true, 'script'],
    ['script, card scrolled away', false, 'script'],
    ['rainbow, card scrolled away', false, 'rainbow'],
  ] as const) {
    bench(label, () => measure(label, visible, effect), { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 });
  }
});

import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { defineComponent, h, onUpdated, ref } from 'vue';
import type { DebugSnapshot } from '../../stores/device-tools';
import type { ModelStore } from '../../stores/model-store';
import { useLiveTravel } from './use-live-travel';

/** A view showing live travel, with the debug poller's subscriber in the test's hand. */
function mountTravel() {
  let deliver: (s: DebugSnapshot) => void = () => {};
  let stopped = false;
  const store = ref({
    watchDebug: (_ms: number, onData: (s: DebugSnapshot) => void) => {
      deliver = onData;
      return () => (stopped = true);
    },
  } as unknown as ModelStore);
  let renders = 0;
  const View = defineComponent(() => {
    const travel = useLiveTravel(store);
    onUpdated(() => renders++);
    return () => h('p', (travel.value ?? []).join(','));
  });
  const w = mount(View);
  const snap = (press: number[], side: boolean[] = []) =>
    ({ hallKeys: press.map((p) => ({ pressPercentage: p })), sideButtons: side }) as unknown as DebugSnapshot;
  return { w, send: (s: DebugSnapshot) => deliver(s), snap, renders: () => renders, stopped: () => stopped };
}

describe('live key travel', () => {
  it('re-renders only when a reading differs from the one shown', async () => {
    const t = mountTravel();
    t.send(t.snap([0, 50, 250], [true]));
    await t.w.vm.$nextTick();
    expect(t.w.text()).toBe('0,25,100,100');
    const after = t.renders();
    for (let i = 0; i < 5; i++) t.send(t.snap([0, 51, 240], [true])); // same percentages once scaled
    await t.w.vm.$nextTick();
    expect(t.renders()).toBe(after);
    t.send(t.snap([0, 50, 250], [false]));
    await t.w.vm.$nextTick();
    expect(t.w.text()).toBe('0,25,100,0');
    expect(t.renders()).toBe(after + 1);
  });

  it('stops reading when the view goes', () => {
    const t = mountTravel();
    t.w.unmount();
    expect(t.stopped()).toBe(true);
  });
});

// The frame loop's timers: the page's own while the page is visible, the BackgroundTimer's worker
// while it is hidden. A worker timer costs two cross-thread messages per frame, which only a
// hidden page (whose own timers are throttled) needs. Intervals always run in the worker.
import type { EngineTimer } from './engine';

export const pageTimers: EngineTimer = {
  setTimeout: (cb, ms) => setTimeout(cb, ms) as unknown as number,
  setInterval: (cb, ms) => setInterval(cb, ms) as unknown as number,
  clear: (id) => {
    clearTimeout(id);
    clearInterval(id);
  },
};

const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';

export function visibilityTimer(
  background: EngineTimer,
  page: EngineTimer = pageTimers,
  hidden: () => boolean = pageHidden,
): EngineTimer {
  const owners = new Map<number, { timer: EngineTimer; inner: number }>();
  let next = 1;
  return {
    setTimeout(cb, ms) {
      const id = next++;
      const timer = hidden() ? background : page;
      const inner = timer.setTimeout(() => {
        owners.delete(id);
        cb();
      }, ms);
      owners.set(id, { timer, inner });
      return id;
    },
    setInterval(cb, ms) {
      const id = next++;
      owners.set(id, { timer: background, inner: background.setInterval(cb, ms) });
      return id;
    },
    clear(id) {
      const o = owners.get(id);
      if (!o) return;
      owners.delete(id);
      o.timer.clear(o.inner);
    },
  };
}

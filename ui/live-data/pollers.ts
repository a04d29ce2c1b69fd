// System statistics and now-playing, asked of the host at most once per second while anyone
// reads them; the answer is used when it comes, failures keep the last one.
import { shallowRef } from 'vue';
import { hostIpc, type NowPlaying, type SystemStats, type TypedHostIpc } from '../src/host/ipc';
import { backgroundTimer } from '../services/background-timer';

export const LIVE_POLL_MS = 1000;

export class SharedPoller<T> {
  readonly latest = shallowRef<T | null>(null);
  private refs = 0;
  private timer: number | null = null;
  private inFlight = false;

  constructor(
    private readonly ask: (ipc: TypedHostIpc) => Promise<T>,
    private readonly ipc: () => TypedHostIpc | null = hostIpc,
    private readonly timers = backgroundTimer(),
  ) {}

  /** Returns the release function. */
  acquire(): () => void {
    let held = true;
    if (this.refs++ === 0) {
      this.poll();
      this.timer = this.timers.setInterval(() => this.poll(), LIVE_POLL_MS);
    }
    return () => {
      if (!held) return;
      held = false;
      if (--this.refs === 0 && this.timer !== null) {
        this.timers.clear(this.timer);
        this.timer = null;
      }
    };
  }

  private poll(): void {
    const ipc = this.ipc();
    if (!ipc || this.inFlight) return;
    this.inFlight = true;
    this.ask(ipc)
      .then((v) => (this.latest.value = v))
      .catch(() => undefined)
      .finally(() => (this.inFlight = false));
  }
}

let stats: SharedPoller<SystemStats> | null = null;
let nowPlaying: SharedPoller<NowPlaying | null> | null = null;

export function sharedStats(): SharedPoller<SystemStats> {
  stats ??= new SharedPoller((ipc) => ipc.invoke('get_system_stats', {}));
  return stats;
}

export function sharedNowPlaying(): SharedPoller<NowPlaying | null> {
  nowPlaying ??= new SharedPoller((ipc) => ipc.invoke('get_now_playing', {}));
  return nowPlaying;
}

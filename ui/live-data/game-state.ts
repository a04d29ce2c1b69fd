// The game-state receiver, shared by reference: the first holder starts it on the settings'
// port, the last one stops it; a port change while held restarts it there.
import { shallowRef, watch, type Ref } from 'vue';
import { hostIpc, type TypedHostIpc } from '../src/host/ipc';

export class SharedGameState {
  readonly latest = shallowRef<unknown>(null);
  private refs = 0;
  private unlisten: (() => void) | null = null;
  private chain: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly port: Ref<number>,
    private readonly ipc: () => TypedHostIpc | null = hostIpc,
  ) {
    watch(port, () => {
      if (this.refs > 0) this.enqueue(() => this.start());
    });
  }

  get holders(): number {
    return this.refs;
  }

  /** Resolves true when the receiver runs; a failed start gives the reference back. */
  acquire(): Promise<boolean> {
    const ipc = this.ipc();
    if (!ipc) return Promise.resolve(false);
    this.refs++;
    if (this.refs > 1) return Promise.resolve(true);
    return this.enqueue(async () => {
      if (!this.unlisten) {
        this.unlisten = await ipc.listen('gsi-update', (payload) => {
          this.latest.value = payload;
        });
      }
      const ok = await this.start();
      if (!ok) {
        this.refs = Math.max(0, this.refs - 1);
        if (this.refs === 0) await this.stop();
      }
      return ok;
    });
  }

  release(): void {
    if (this.refs === 0) return;
    if (--this.refs > 0) return;
    void this.enqueue(() => this.stop());
  }

  private async start(): Promise<boolean> {
    const ipc = this.ipc();
    if (!ipc) return false;
    try {
      await ipc.invoke('gsi_start', { port: this.port.value });
      return true;
    } catch {
      return false;
    }
  }

  private async stop(): Promise<void> {
    if (this.refs > 0) return;
    await this.ipc()
      ?.invoke('gsi_stop', {})
      .catch(() => undefined);
    this.unlisten?.();
    this.unlisten = null;
    this.latest.value = null;
  }

  private enqueue<T>(fn: () => Promise<T>): Promise<T> {
    const next = this.chain.then(fn, fn);
    this.chain = next.catch(() => undefined);
    return next;
  }
}

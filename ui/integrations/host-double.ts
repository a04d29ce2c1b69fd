// A stand-in for the desktop host's IPC in tests: records commands, answers from handlers, and
// delivers events to whoever listens.
import type { EventCallback, HostIpc } from '../bridge/types';

export class HostDouble implements HostIpc {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly listeners = new Map<string, Set<EventCallback>>();
  handlers: Record<string, (args: Record<string, unknown>) => unknown> = {};

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const h = this.handlers[cmd];
    try {
      return Promise.resolve((h ? h(args) : null) as T);
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
  }

  listen(event: string, cb: EventCallback): Promise<void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    return Promise.resolve();
  }

  unlisten(event: string, cb: EventCallback): Promise<void> {
    this.listeners.get(event)?.delete(cb);
    return Promise.resolve();
  }

  emit(event: string, payload: unknown): void {
    for (const cb of this.listeners.get(event) ?? []) cb(payload);
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

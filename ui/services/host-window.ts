import type { EventCallback, HostIpc } from '../bridge/types';

// Window operations and notifications as the host's framework exposes them to the page.
export const WINDOW_COMMANDS = {
  minimize: 'window_minimize',
  toggleMaximize: 'window_toggle_maximize',
  hide: 'window_hide',
  isMaximized: 'window_is_maximized',
  startDragging: 'window_start_dragging',
  quit: 'quit_app',
} as const;

export const WINDOW_EVENTS = {
  closeRequested: 'close-requested',
  resized: 'window-resized',
} as const;

export interface HostWindow {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  hide(): Promise<void>;
  isMaximized(): Promise<boolean>;
  startDragging(): Promise<void>;
  quit(): Promise<void>;
  onCloseRequested(cb: () => void): Promise<void> | void;
  onResized(cb: () => void): Promise<void> | void;
}

export function createHostWindow(ipc: HostIpc): HostWindow {
  const call = async (cmd: string) => {
    await ipc.invoke(cmd);
  };
  const on = (event: string, cb: () => void) => {
    const listener: EventCallback = () => cb();
    return ipc.listen(event, listener);
  };
  return {
    minimize: () => call(WINDOW_COMMANDS.minimize),
    toggleMaximize: () => call(WINDOW_COMMANDS.toggleMaximize),
    hide: () => call(WINDOW_COMMANDS.hide),
    isMaximized: async () => Boolean(await ipc.invoke(WINDOW_COMMANDS.isMaximized)),
    startDragging: () => call(WINDOW_COMMANDS.startDragging),
    quit: async () => {
      await ipc.invoke(WINDOW_COMMANDS.quit);
    },
    onCloseRequested: (cb) => on(WINDOW_EVENTS.closeRequested, cb),
    onResized: (cb) => on(WINDOW_EVENTS.resized, cb),
  };
}

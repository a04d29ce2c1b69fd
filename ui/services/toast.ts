import { defineStore } from 'pinia';
import { ref } from 'vue';

export type ToastKind = 'success' | 'error';

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
  detail?: string;
  autoCloseMs: number;
}

export interface ToastOptions {
  detail?: string;
  autoCloseMs?: number;
}

export const MAX_TOASTS = 4;

export const useToastStore = defineStore('toasts', () => {
  const toasts = ref<Toast[]>([]);
  const timers = new Map<number, ReturnType<typeof setTimeout>>();
  let counter = 0;

  function dismiss(id: number): void {
    const timer = timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(id);
    toasts.value = toasts.value.filter((t) => t.id !== id);
  }

  function push(kind: ToastKind, message: string, options: ToastOptions, defaultMs: number): number {
    const id = ++counter;
    const autoCloseMs = options.autoCloseMs ?? defaultMs;
    const toast: Toast = { id, kind, message, autoCloseMs, ...(options.detail ? { detail: options.detail } : {}) };
    let next = [...toasts.value, toast];
    while (next.length > MAX_TOASTS) {
      const oldest = next[0];
      if (!oldest) break;
      const timer = timers.get(oldest.id);
      if (timer !== undefined) clearTimeout(timer);
      timers.delete(oldest.id);
      next = next.slice(1);
    }
    toasts.value = next;
    if (autoCloseMs > 0)
      timers.set(
        id,
        setTimeout(() => dismiss(id), autoCloseMs),
      );
    return id;
  }

  return {
    toasts,
    success: (message: string, options: ToastOptions = {}) => push('success', message, options, 3000),
    error: (message: string, options: ToastOptions = {}) => push('error', message, options, 0),
    dismiss,
  };
});

import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { tr } from '../i18n';

export interface ConfirmOptions {
  title: string;
  body: string;
  danger?: boolean;
  confirmText?: string;
  cancelText?: string;
}

interface PendingConfirm {
  title: string;
  paragraphs: string[];
  danger: boolean;
  confirmText: string;
  cancelText: string;
  resolve: (ok: boolean) => void;
}

/** One confirmation dialog for the whole page; a newer request cancels the older one. */
export const useConfirmStore = defineStore('confirm', () => {
  const pending = ref<PendingConfirm | null>(null);

  function settle(ok: boolean): void {
    const p = pending.value;
    if (!p) return;
    pending.value = null;
    p.resolve(ok);
  }

  function confirm(options: ConfirmOptions): Promise<boolean> {
    settle(false);
    return new Promise<boolean>((resolve) => {
      pending.value = {
        title: options.title,
        paragraphs: options.body.split(/\r?\n/),
        danger: options.danger ?? false,
        confirmText: options.confirmText ?? tr('common.ok'),
        cancelText: options.cancelText ?? tr('common.cancel'),
        resolve,
      };
    });
  }

  return {
    pending,
    isOpen: computed(() => pending.value !== null),
    confirm,
    accept: () => settle(true),
    cancel: () => settle(false),
  };
});

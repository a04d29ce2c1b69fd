// Export and import of a whole device configuration ("veltrix-device-config" files).
import { buildExportFile, exportFileName, planImport, type ImportError } from '../config/device-file';
import type { EditableConfig } from '../config/types';
import { tr } from '../i18n';
import type { ModelStore } from '../stores/model-store';
import type { DeviceConfig } from '../stores/session-types';
import { capabilitiesOf, type ProductKey } from './products';
import { saveTextFile } from './save-file';
import { useToastStore } from './toast';
import { useConfirmStore } from './confirm';

export type TransferOutcome = 'done' | 'partial' | 'refused' | 'cancelled' | 'failed';

export async function exportConfig(product: ProductKey | null, store: ModelStore | null): Promise<TransferOutcome> {
  const toasts = useToastStore();
  if (!product || !store?.activeStableId) {
    toasts.error(tr('transfer.needDevice'));
    return 'refused';
  }
  if (!store.workingConfig || !store.isConnected) {
    toasts.error(tr('transfer.needConnect'));
    return 'refused';
  }
  // The file holds what the device holds: pending local changes go out first.
  await store.flush();
  const caps = capabilitiesOf(product);
  let unread = 0;
  if (caps.macroSlots > 0) unread = (await store.loadAllMacros()).failed.length;
  const config = store.workingConfig as EditableConfig;
  const macros = (store.activeSession?.macros ?? {}) as Record<number, { op: number; arg1: number; arg2: number }[]>;
  try {
    const text = buildExportFile({
      product,
      config,
      firmwareVersion: (store.activeSession?.lastPing?.firmwareVersion as string | undefined) ?? null,
      macros,
    });
    const saved = await saveTextFile(exportFileName(config.deviceName, product), text);
    if (!saved) return 'cancelled';
  } catch (e) {
    toasts.error(tr('transfer.exportFailed'), { detail: e instanceof Error ? e.message : String(e) });
    return 'failed';
  }
  if (unread > 0) {
    toasts.error(tr('transfer.exportFailed'), { detail: tr('transfer.macrosUnread', { n: unread }) });
    return 'partial';
  }
  toasts.success(tr('transfer.exported'));
  return 'done';
}

function refusalText(error: ImportError, detail?: string): { message: string; detail?: string } {
  switch (error) {
    case 'product-mismatch':
      return { message: tr('transfer.otherModel'), ...(detail ? { detail } : {}) };
    case 'not-connected':
      return { message: tr('transfer.needConnect') };
    case 'bad-json':
    case 'bad-format':
    case 'no-config':
      return { message: tr('transfer.badFile') };
    default:
      return { message: tr('transfer.badFile'), detail: tr('transfer.badContent', { msg: error }) };
  }
}

/** Confirms, checks the whole file, then writes macros, the configuration, and saves. */
export async function importConfig(
  product: ProductKey,
  store: ModelStore,
  text: string,
  options: { confirm?: boolean } = {},
): Promise<TransferOutcome> {
  const toasts = useToastStore();
  if (!store.isConnected || !store.workingConfig) {
    toasts.error(tr('transfer.needConnect'));
    return 'refused';
  }
  if (options.confirm !== false) {
    const ok = await useConfirmStore().confirm({
      title: tr('transfer.confirmTitle'),
      body: tr('transfer.confirmBody'),
      danger: true,
      confirmText: tr('transfer.confirmButton'),
    });
    if (!ok) return 'cancelled';
  }
  await store.flush();
  const plan = planImport(text, {
    product,
    connected: store.isConnected,
    current: store.workingConfig as EditableConfig | null,
    caps: capabilitiesOf(product),
  });
  if (!plan.ok) {
    const r = refusalText(plan.error, plan.detail);
    toasts.error(r.message, r.detail ? { detail: r.detail } : {});
    return 'refused';
  }
  let macroFailures = 0;
  for (const m of plan.macros) if (!(await store.saveMacro(m.index, m.instructions))) macroFailures++;
  const problems: string[] = [];
  if (macroFailures > 0) problems.push(tr('transfer.macrosFailed', { n: macroFailures }));
  if (!(await store.setConfig(plan.config as DeviceConfig))) {
    problems.push(tr('transfer.configFailed'));
  } else if (!(await store.saveConfig())) {
    problems.push(tr('transfer.saveFailed'));
  }
  if (problems.length > 0) {
    toasts.error(tr('transfer.partial'), { detail: problems.join('；') });
    return 'partial';
  }
  toasts.success(tr('transfer.imported', { n: plan.macros.length }));
  return 'done';
}

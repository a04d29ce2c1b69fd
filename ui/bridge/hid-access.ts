// Whether this user may open the maker's hidraw nodes, asked of the desktop host, and the udev rule
// that grants it. A browser (no host) or a host without the check has nothing to say.
import { ref } from 'vue';
import { errorText, type HostIpc } from './types';

export interface DeniedNode {
  node: string;
  vendorId: number;
  productId: number;
}

export interface HidAccessReport {
  denied: DeniedNode[];
  /** Where the rule lives once installed. */
  rule: string;
  ruleInstalled: boolean;
  ruleText: string;
}

function isReport(v: unknown): v is HidAccessReport {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return Array.isArray(r.denied) && typeof r.rule === 'string' && typeof r.ruleInstalled === 'boolean';
}

/** The host's answer, or null when there is no host or it cannot tell. */
export async function checkHidAccess(ipc: HostIpc | null): Promise<HidAccessReport | null> {
  if (!ipc) return null;
  try {
    const reply = await ipc.invoke<unknown>('hid_access_check', {});
    if (!isReport(reply)) return null;
    return { ...reply, ruleText: typeof reply.ruleText === 'string' ? reply.ruleText : '' };
  } catch {
    return null;
  }
}

/** The home view's state: the last report, an install under way and its failure text. */
export function useHidAccess(ipc: HostIpc | null) {
  const report = ref<HidAccessReport | null>(null);
  const installing = ref(false);
  const installError = ref<string | null>(null);
  let generation = 0;

  async function check(): Promise<void> {
    const mine = ++generation;
    const next = await checkHidAccess(ipc);
    // A check started later (after a plug-in or an install) has the newer truth.
    if (mine === generation) report.value = next;
  }

  async function install(): Promise<void> {
    if (!ipc || installing.value) return;
    installing.value = true;
    installError.value = null;
    try {
      await ipc.invoke('hid_install_udev_rule', {});
    } catch (e) {
      installError.value = errorText(e);
    } finally {
      installing.value = false;
    }
    await check();
  }

  return { report, installing, installError, check, install };
}

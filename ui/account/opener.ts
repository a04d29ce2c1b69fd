// Opens a server-given address in the system browser (or a new page), web addresses only.
import { hostIpc } from '../src/host/ipc';
import { isWebUrl } from './deployment';

export async function openExternal(url: string): Promise<void> {
  if (!isWebUrl(url)) throw new Error(`not a web address: ${url}`);
  const host = hostIpc();
  if (host) await host.invoke('opener_open_url', { url });
  else window.open(url, '_blank', 'noopener');
}

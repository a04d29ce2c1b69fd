// Where the maker's services are: the host's deployment record, or the built-in defaults in a browser.
import { hostIpc } from '../src/host/ipc';

export interface Deployment {
  identityBase: string;
  supportBase: string;
  clientId: string;
  loopbackPort: number;
  /** The package type this installation came from, when the host knows it. */
  packageKind?: string | null;
}

export const DEFAULT_DEPLOYMENT: Deployment = {
  identityBase: 'https://account.halvik.studio',
  supportBase: 'https://support.halvik.studio',
  clientId: 'veltrix-desktop',
  loopbackPort: 46572,
};

let current: Deployment | null = null;
let pending: Promise<Deployment> | null = null;

/** The record, read once per page life. */
export function deployment(): Promise<Deployment> {
  if (current) return Promise.resolve(current);
  if (!pending) {
    pending = (async () => {
      const host = hostIpc();
      let record: Deployment = DEFAULT_DEPLOYMENT;
      if (host) {
        try {
          record = { ...DEFAULT_DEPLOYMENT, ...(await host.invoke('app_deployment', {})) };
        } catch {
          // An older host without the command serves the defaults.
        }
      }
      current = record;
      return record;
    })();
  }
  return pending;
}

/** Tests and the browser preview point the page at other services. */
export function setDeployment(next: Deployment | null): void {
  current = next;
  pending = null;
}

/** `path` against `base` unless it is already absolute. */
export function resolveAgainst(base: string, path: string): string {
  return new URL(path, base.endsWith('/') ? base : `${base}/`).toString();
}

/** Only web addresses from a server reach the opener. */
export function isWebUrl(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

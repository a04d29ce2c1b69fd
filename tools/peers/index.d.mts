// Types of the peers for TypeScript tests.
export interface Fault {
  status?: number;
  body?: unknown;
  drop?: boolean;
  delayMs?: number;
}
export interface Faults {
  fail(route: string, fault: Fault, times?: number): void;
  clear(): void;
}
export interface TestTls {
  dir: string;
  caFile: string;
  ca: string;
  cert: string;
  key: string;
  dispose(): void;
}
export interface PeerUser {
  userId: string;
  userName: string;
  email: string;
  displayName: string;
  roles?: string[];
}
export interface IdentityPeer {
  base: string;
  clientId: string;
  faults: Faults;
  settings: { codeTtlMs: number; accessTtlSec: number; currentUser: string };
  log: { path: string; form: Record<string, string> }[];
  users: PeerUser[];
  refreshAlive(token: string): boolean;
  close(): Promise<void>;
}
export interface DownloadFile {
  bytes?: Uint8Array;
  mode?: "length" | "chunked" | "truncated" | "stall";
  redirect?: string;
}
export interface SupportPeer {
  base: string;
  faults: Faults;
  state: {
    quota: number;
    firmware: Record<string, unknown>;
    releases: Record<string, unknown>;
    files: Record<string, DownloadFile>;
  };
  backups: Map<string, Map<string, Record<string, unknown>>>;
  log: { method: string; path: string }[];
  sha256(bytes: Uint8Array): string;
  close(): Promise<void>;
}
export interface Deployment {
  identityBase: string;
  supportBase: string;
  clientId: string;
  httpAllowlist: string[];
  caFile: string;
  loopbackPort: number;
}
export interface Peers {
  tls: TestTls;
  identity: IdentityPeer;
  support: SupportPeer;
  deployment(extra?: Partial<Deployment>): Deployment;
  writeDeployment(file: string, extra?: Partial<Deployment>): string;
  close(): Promise<void>;
}
export const TEST_CLIENT_ID: string;
export const LOOPBACK_REDIRECT: string;
export function startPeers(options?: {
  clientId?: string;
  redirectUris?: string[];
  identity?: { users?: PeerUser[]; codeTtlMs?: number; accessTtlSec?: number };
  support?: { quota?: number };
}): Promise<Peers>;
export function makeTestTls(): TestTls;
export function browseSignIn(
  authorizeUrl: string,
  options?: {
    action?: "approve" | "deny" | "tamper-state";
    ca?: string;
    favicon?: boolean;
  },
): Promise<{ status: number; body: string; redirect: string }>;

// HTTP for the account features: the host's http_fetch in the app (no browser origin rules), the
// page's fetch in a browser. Tests install their own client.
import { hostIpc } from '../src/host/ipc';

export interface WebRequest {
  url: string;
  method?: string;
  headers?: Record<string, string>;
  body?: string;
}

export interface WebResponse {
  status: number;
  headers: [string, string][];
  body: Uint8Array;
}

export type WebClient = (request: WebRequest) => Promise<WebResponse>;

const utf8 = new TextEncoder();

function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function fromBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const hostClient: WebClient = async (req) => {
  const host = hostIpc();
  if (!host) throw new Error('no host');
  const reply = await host.invoke('http_fetch', {
    url: req.url,
    method: req.method ?? 'GET',
    headers: req.headers ?? {},
    body: req.body === undefined ? null : toBase64(utf8.encode(req.body)),
  });
  return { status: reply.status, headers: reply.headers, body: fromBase64(reply.body) };
};

const browserClient: WebClient = async (req) => {
  const res = await fetch(req.url, {
    method: req.method ?? 'GET',
    headers: req.headers ?? {},
    ...(req.body !== undefined ? { body: req.body } : {}),
  });
  const headers: [string, string][] = [];
  res.headers.forEach((v, k) => headers.push([k, v]));
  return { status: res.status, headers, body: new Uint8Array(await res.arrayBuffer()) };
};

let override: WebClient | null = null;

export function setWebClient(client: WebClient | null): void {
  override = client;
}

export function webClient(): WebClient {
  return override ?? (hostIpc() ? hostClient : browserClient);
}

export const bodyText = (res: WebResponse) => new TextDecoder().decode(res.body);

/** The body as JSON; an empty body is null, anything unparsable throws. */
export function bodyJson<T = unknown>(res: WebResponse): T | null {
  const text = bodyText(res).trim();
  return text ? (JSON.parse(text) as T) : null;
}

export const isOk = (status: number) => status >= 200 && status < 300;

export function formBody(fields: Record<string, string>): string {
  return new URLSearchParams(fields).toString();
}

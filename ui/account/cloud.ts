// Requests to the support server on the user's behalf: Bearer token, one refresh and retry on 401.
import { deployment, resolveAgainst } from './deployment';
import { useAuthStore } from './stores/auth';
import { bodyJson, bodyText, isOk, webClient, type WebResponse } from './web-client';

/** "cloud_http_{status}", with the server's own words after ": " when it gave any. */
function cloudError(res: WebResponse): Error {
  let detail = '';
  try {
    const body = bodyJson<Record<string, unknown>>(res);
    const m = body && (body.message ?? body.error);
    if (typeof m === 'string') detail = m;
  } catch {
    detail = bodyText(res).slice(0, 200);
  }
  return new Error(`cloud_http_${res.status}${detail ? `: ${detail}` : ''}`);
}

export async function cloudRequest<T = unknown>(method: string, path: string, body?: unknown): Promise<T | null> {
  const auth = useAuthStore();
  if (!(await auth.ensureValidToken())) throw new Error('not_authenticated');
  const d = await deployment();
  const send = () =>
    webClient()({
      url: resolveAgainst(d.supportBase, path),
      method,
      headers: {
        Authorization: `Bearer ${auth.accessToken ?? ''}`,
        Accept: 'application/json',
        ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}),
      },
      ...(body !== undefined ? { body: JSON.stringify(body) } : {}),
    });
  let res = await send();
  if (res.status === 401) {
    if (!(await auth.refresh())) throw new Error('not_authenticated');
    res = await send();
  }
  if (!isOk(res.status)) throw cloudError(res);
  return bodyJson<T>(res);
}

/** A GET to the support server without sign-in (manifests, firmware records, downloads). */
export async function supportGet(path: string): Promise<WebResponse> {
  const d = await deployment();
  return webClient()({ url: resolveAgainst(d.supportBase, path), headers: { Accept: 'application/json' } });
}

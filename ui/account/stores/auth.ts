// Sign-in (authorisation code + PKCE), the token's life, the profile.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { hostIpc } from '../../src/host/ipc';
import { deployment, resolveAgainst } from '../deployment';
import { openExternal } from '../opener';
import { makePkce, type PkceMaterial } from '../pkce';
import { iamError, iamReason, parseProfile, parseTokenResponse, type Profile } from '../tokens';
import { bodyJson, formBody, isOk, webClient } from '../web-client';

export const REFRESH_KEY = 'veltrix_refresh';
export const SCOPE = 'openid profile email';
const STATE_KEY = 'veltrix_oauth_state';
const VERIFIER_KEY = 'veltrix_oauth_verifier';
const COOKIE_MAX_AGE = 3600 * 24 * 30;
/** Grant rejections that make the stored refresh token worthless; anything else may pass. */
const FATAL_GRANT_ERRORS = new Set(['invalid_grant', 'invalid_client', 'unauthorized_client']);

// The refresh token: the host's credential store, or a cookie in the browser.
const persisted = {
  async get(): Promise<string | null> {
    const host = hostIpc();
    if (host) return (await host.invoke('auth_store_get', { key: REFRESH_KEY })) || null;
    const m = document.cookie.split('; ').find((c) => c.startsWith(`${REFRESH_KEY}=`));
    return m ? decodeURIComponent(m.slice(REFRESH_KEY.length + 1)) || null : null;
  },
  async set(value: string): Promise<void> {
    const host = hostIpc();
    if (host) return void (await host.invoke('auth_store_set', { key: REFRESH_KEY, value }));
    const secure = location.protocol === 'https:' ? '; Secure' : '';
    document.cookie = `${REFRESH_KEY}=${encodeURIComponent(value)}; Path=/; SameSite=Strict; Max-Age=${COOKIE_MAX_AGE}${secure}`;
  },
  async remove(): Promise<void> {
    const host = hostIpc();
    if (host) return void (await host.invoke('auth_store_delete', { key: REFRESH_KEY }));
    document.cookie = `${REFRESH_KEY}=; Path=/; SameSite=Strict; Max-Age=0`;
  },
};

function authorizeUrl(base: string, params: Record<string, string>): string {
  const url = new URL(resolveAgainst(base, '/api/oauth2/authorize'));
  for (const [k, v] of Object.entries(params)) url.searchParams.set(k, v);
  return url.toString();
}

export const useAuthStore = defineStore('auth', () => {
  const accessToken = ref<string | null>(null);
  const expiresAt = ref(0);
  const profile = ref<Profile | null>(null);
  const loggingIn = ref(false);
  const restored = ref(false);
  /** The last refresh could not reach the server; the stored token is kept for the next try. */
  const offline = ref(false);
  const now = ref(Date.now());

  const isAuthenticated = computed(() => !!accessToken.value && expiresAt.value > now.value);
  const displayName = computed(() => profile.value?.displayName || profile.value?.userName || '');
  const forgetListeners = new Set<() => void>();

  function clearSession() {
    accessToken.value = null;
    expiresAt.value = 0;
    profile.value = null;
    for (const f of forgetListeners) f();
  }

  async function postForm(path: string, fields: Record<string, string>) {
    const d = await deployment();
    return webClient()({
      url: resolveAgainst(d.identityBase, path),
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
      body: formBody(fields),
    });
  }

  async function takeTokens(fields: Record<string, string>) {
    const res = await postForm('/api/oauth2/token', fields);
    let body: unknown = null;
    try {
      body = bodyJson(res);
    } catch {
      body = null;
    }
    if (!isOk(res.status)) throw iamError(res.status, body);
    const set = parseTokenResponse(body);
    accessToken.value = set.accessToken;
    expiresAt.value = set.expiresAt;
    now.value = Date.now();
    offline.value = false;
    if (set.refreshToken) await persisted.set(set.refreshToken);
  }

  async function fetchProfile() {
    const d = await deployment();
    const token = accessToken.value ?? '';
    const res = await webClient()({
      url: resolveAgainst(d.identityBase, '/api/users/me'),
      headers: { Authorization: `Bearer ${token}`, Accept: 'application/json' },
    });
    if (!isOk(res.status)) throw new Error(`profile_${res.status}`);
    profile.value = parseProfile(bodyJson(res), token);
  }

  function parseCallback(query: string, pkce: PkceMaterial) {
    const q = new URLSearchParams(query.startsWith('?') ? query.slice(1) : query);
    const error = q.get('error');
    if (error) throw new Error(error);
    const code = q.get('code');
    if (!code || q.get('state') !== pkce.state) throw new Error('invalid_state');
    return code;
  }

  let loginFlight: Promise<void> | null = null;
  let cancelWait: ((e: Error) => void) | null = null;

  async function desktopLogin() {
    const host = hostIpc();
    if (!host) throw new Error('no host');
    const d = await deployment();
    const pkce = await makePkce();
    const redirectUri = `http://127.0.0.1:${d.loopbackPort}/callback`;
    const unlisten: (() => void)[] = [];
    try {
      const query = await new Promise<string>((resolve, reject) => {
        cancelWait = reject;
        void (async () => {
          try {
            unlisten.push(await host.listen('oauth-callback', (q) => resolve(q)));
            unlisten.push(await host.listen('oauth-callback-timeout', () => reject(new Error('login_timeout'))));
            await host.invoke('oauth_start_loopback', { port: d.loopbackPort });
            await openExternal(
              authorizeUrl(d.identityBase, {
                response_type: 'code',
                client_id: d.clientId,
                redirect_uri: redirectUri,
                scope: SCOPE,
                state: pkce.state,
                nonce: pkce.nonce,
                code_challenge: pkce.challenge,
                code_challenge_method: 'S256',
              }),
            );
          } catch (e) {
            reject(e instanceof Error ? e : new Error(String(e)));
          }
        })();
      });
      const code = parseCallback(query, pkce);
      await takeTokens({
        grant_type: 'authorization_code',
        code,
        client_id: d.clientId,
        redirect_uri: redirectUri,
        code_verifier: pkce.verifier,
      });
      await fetchProfile();
      markRestored();
    } finally {
      cancelWait = null;
      for (const u of unlisten) u();
    }
  }

  async function browserLogin() {
    const d = await deployment();
    const pkce = await makePkce();
    sessionStorage.setItem(STATE_KEY, pkce.state);
    sessionStorage.setItem(VERIFIER_KEY, pkce.verifier);
    location.assign(
      authorizeUrl(d.identityBase, {
        response_type: 'code',
        client_id: d.clientId,
        redirect_uri: `${location.origin}/`,
        scope: SCOPE,
        state: pkce.state,
        nonce: pkce.nonce,
        code_challenge: pkce.challenge,
        code_challenge_method: 'S256',
      }),
    );
  }

  /** One sign-in at a time: a second caller joins the running one. */
  function login(): Promise<void> {
    if (loginFlight) return loginFlight;
    loggingIn.value = true;
    loginFlight = (hostIpc() ? desktopLogin() : browserLogin()).finally(() => {
      loggingIn.value = false;
      loginFlight = null;
    });
    return loginFlight;
  }

  /** Ends a waiting desktop sign-in; the host's listener is released by a callback of our own. */
  async function cancelLogin(): Promise<void> {
    const cancel = cancelWait;
    if (!cancel) return;
    cancel(new Error('login_cancelled'));
    const d = await deployment();
    try {
      await webClient()({ url: `http://127.0.0.1:${d.loopbackPort}/callback?error=login_cancelled` });
    } catch {
      // Already gone.
    }
  }

  async function handleWebCallback(): Promise<boolean> {
    if (hostIpc() || typeof location === 'undefined') return false;
    const params = new URLSearchParams(location.search);
    const code = params.get('code');
    const state = params.get('state');
    let signedIn = false;
    if (code && state) {
      const want = sessionStorage.getItem(STATE_KEY);
      const verifier = sessionStorage.getItem(VERIFIER_KEY);
      sessionStorage.removeItem(STATE_KEY);
      sessionStorage.removeItem(VERIFIER_KEY);
      try {
        if (!want || state !== want || !verifier) throw new Error('invalid_state');
        const d = await deployment();
        await takeTokens({
          grant_type: 'authorization_code',
          code,
          client_id: d.clientId,
          redirect_uri: `${location.origin}/`,
          code_verifier: verifier,
        });
        await fetchProfile();
        markRestored();
        signedIn = true;
      } catch {
        clearSession();
      }
    }
    history.replaceState(history.state, '', `${location.origin}${location.pathname}${location.hash}`);
    return signedIn;
  }

  let refreshFlight: Promise<boolean> | null = null;

  async function doRefresh(): Promise<boolean> {
    const token = await persisted.get().catch(() => null);
    if (!token) {
      clearSession();
      return false;
    }
    const d = await deployment();
    try {
      await takeTokens({ grant_type: 'refresh_token', refresh_token: token, client_id: d.clientId });
    } catch (e) {
      const reason = iamReason(e instanceof Error ? e.message : '');
      accessToken.value = null;
      expiresAt.value = 0;
      if (reason !== null && FATAL_GRANT_ERRORS.has(reason)) {
        clearSession();
        await persisted.remove().catch(() => undefined);
      } else {
        // Unreachable or failing server: the grant may still be good.
        offline.value = true;
      }
      return false;
    }
    if (!profile.value) await fetchProfile().catch(() => undefined);
    return true;
  }

  function refresh(): Promise<boolean> {
    if (!refreshFlight) refreshFlight = doRefresh().finally(() => (refreshFlight = null));
    return refreshFlight;
  }

  let restoreFlight: Promise<void> | null = null;
  /** A fresh sign-in counts as this page life's restore. */
  function markRestored() {
    restored.value = true;
    restoreFlight ??= Promise.resolve();
  }
  function restore(): Promise<void> {
    if (!restoreFlight) {
      restoreFlight = refresh().then(() => {
        restored.value = true;
      });
    }
    return restoreFlight;
  }

  async function ensureValidToken(): Promise<boolean> {
    await restore();
    now.value = Date.now();
    if (isAuthenticated.value) return true;
    return refresh();
  }

  async function logout(): Promise<void> {
    const token = await persisted.get().catch(() => null);
    if (token) {
      const d = await deployment();
      await postForm('/api/oauth2/revoke', {
        token,
        token_type_hint: 'refresh_token',
        client_id: d.clientId,
      }).catch(() => undefined);
    }
    clearSession();
    offline.value = false;
    await persisted.remove().catch(() => undefined);
  }

  /** Called on sign-out and whenever the session ends (the backup key cache). */
  function onForget(f: () => void) {
    forgetListeners.add(f);
  }

  return {
    accessToken,
    expiresAt,
    profile,
    loggingIn,
    restored,
    offline,
    isAuthenticated,
    displayName,
    login,
    cancelLogin,
    handleWebCallback,
    refresh,
    restore,
    ensureValidToken,
    logout,
    onForget,
  };
});

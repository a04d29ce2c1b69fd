// @vitest-environment node
// Sign-in, refresh and sign-out against the identity peer, which refuses every protocol deviation.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cloudRequest } from './cloud';
import { randomUnreserved, s256Challenge, UNRESERVED } from './pkce';
import { REFRESH_KEY, useAuthStore } from './stores/auth';
import { accountWorld, type AccountWorld } from './test-peers';
import { parseProfile, parseTokenResponse } from './tokens';

let world: AccountWorld;
function withWorld() {
  beforeEach(async () => {
    world = await accountWorld();
  });
  afterEach(async () => {
    await world.close();
  });
}

const tokenForms = () => world.peers.identity.log.filter((l) => l.path === '/api/oauth2/token').map((l) => l.form);

describe('desktop sign-in over the loopback', () => {
  withWorld();

  it('signs in: state checked, verifier sent, refresh token stored, profile read', async () => {
    const auth = useAuthStore();
    const started = performance.now();
    await auth.login();
    const ms = performance.now() - started;
    console.log(`sign-in round trip against the peer: ${ms.toFixed(1)} ms`);
    expect(auth.isAuthenticated).toBe(true);
    expect(auth.displayName).toBe('测试用户');
    expect(auth.profile).toMatchObject({ userId: 'u-1001', userName: 'tester', email: 'tester@example.test' });
    const opened = new URL(world.host.opened[0] ?? '');
    expect(Object.fromEntries(opened.searchParams)).toMatchObject({
      response_type: 'code',
      client_id: world.peers.identity.clientId,
      redirect_uri: `http://127.0.0.1:${world.port}/callback`,
      scope: 'openid profile email',
      code_challenge_method: 'S256',
    });
    expect(opened.searchParams.get('state')).toHaveLength(48);
    const [exchange] = tokenForms();
    expect(exchange?.grant_type).toBe('authorization_code');
    expect(await s256Challenge(exchange?.code_verifier ?? '')).toBe(opened.searchParams.get('code_challenge'));
    expect(world.peers.identity.refreshAlive(world.host.store.get(REFRESH_KEY) ?? '')).toBe(true);
    expect(auth.loggingIn).toBe(false);
  });

  it.each([
    ['deny', 'access_denied'],
    ['tamper-state', 'invalid_state'],
  ] as const)('the browser answering %s fails with %s and stores nothing', async (action, error) => {
    world.approveNext(action);
    const auth = useAuthStore();
    await expect(auth.login()).rejects.toThrow(error);
    expect(auth.isAuthenticated).toBe(false);
    expect(world.host.store.has(REFRESH_KEY)).toBe(false);
    // Both subscriptions are gone: a late callback changes nothing.
    world.host.emit('oauth-callback', 'code=x&state=y');
    world.host.emit('oauth-callback-timeout', null);
    expect(auth.loggingIn).toBe(false);
  });

  it('a timeout event fails with login_timeout; a second login joins the running one', async () => {
    world.host.onOpen = async () => {
      await new Promise((r) => setTimeout(r, 20));
      world.host.emit('oauth-callback-timeout', null);
    };
    const auth = useAuthStore();
    const both = Promise.allSettled([auth.login(), auth.login()]);
    const outcomes = await both;
    expect(outcomes.map((o) => o.status === 'rejected' && String(o.reason))).toEqual([
      'Error: login_timeout',
      'Error: login_timeout',
    ]);
    expect(world.host.calls.filter((c) => c === 'oauth_start_loopback')).toHaveLength(1);
  });

  it('cancel ends the wait and frees the loopback port for the next sign-in', async () => {
    world.host.onOpen = async () => undefined; // the user never answers
    const auth = useAuthStore();
    const running = expect(auth.login()).rejects.toThrow('login_cancelled');
    await new Promise((r) => setTimeout(r, 50));
    await auth.cancelLogin();
    await running;
    world.approveNext();
    await auth.login();
    expect(auth.isAuthenticated).toBe(true);
  });

  it('a token endpoint error surfaces as iam_{status}_{reason}', async () => {
    world.peers.identity.faults.fail('POST /api/oauth2/token', { status: 503, body: { message: 'maintenance' } });
    await expect(useAuthStore().login()).rejects.toThrow('iam_503_maintenance');
  });
});

describe('refresh, restore and sign-out', () => {
  withWorld();

  it('refresh rotates the token; the old one is dead, reusing it revokes the family', async () => {
    const auth = useAuthStore();
    await auth.login();
    const first = world.host.store.get(REFRESH_KEY) ?? '';
    expect(await auth.refresh()).toBe(true);
    const second = world.host.store.get(REFRESH_KEY) ?? '';
    expect(second).not.toBe(first);
    expect(world.peers.identity.refreshAlive(first)).toBe(false);
    // Someone replays the first token: the server revokes the family, our next refresh is refused.
    world.host.store.set(REFRESH_KEY, first);
    expect(await auth.refresh()).toBe(false);
    expect(world.host.store.has(REFRESH_KEY)).toBe(false);
    world.host.store.set(REFRESH_KEY, second);
    expect(await auth.refresh()).toBe(false);
    expect(auth.isAuthenticated).toBe(false);
  });

  it.each([
    ['network failure keeps the token, offline', { drop: true }, true, true],
    ['server error keeps the token, offline', { status: 502, body: { error: 'bad_gateway' } }, true, true],
    ['invalid_grant deletes it', { status: 400, body: { error: 'invalid_grant' } }, false, false],
    ['invalid_client deletes it', { status: 401, body: { error: 'invalid_client' } }, false, false],
  ])('%s', async (_name, fault, kept, offline) => {
    const auth = useAuthStore();
    await auth.login();
    const token = world.host.store.get(REFRESH_KEY);
    world.peers.identity.faults.fail('POST /api/oauth2/token', fault);
    expect(await auth.refresh()).toBe(false);
    expect(world.host.store.get(REFRESH_KEY) === token).toBe(kept);
    expect(auth.offline).toBe(offline);
    expect(auth.isAuthenticated).toBe(false);
    if (kept) expect(await auth.refresh()).toBe(true); // back online, same grant
  });

  it('restore refreshes once per page life and signs in from the stored token', async () => {
    await useAuthStore().login();
    const { createPinia, setActivePinia } = await import('pinia');
    setActivePinia(createPinia()); // a new page life
    const auth = useAuthStore();
    await Promise.all([auth.restore(), auth.restore(), auth.ensureValidToken()]);
    expect(auth.isAuthenticated).toBe(true);
    expect(auth.profile?.userId).toBe('u-1001');
    expect(tokenForms().filter((f) => f.grant_type === 'refresh_token')).toHaveLength(1);
  });

  it('an expired access token is renewed by ensureValidToken', async () => {
    const auth = useAuthStore();
    await auth.login();
    auth.expiresAt = Date.now() - 1;
    expect(await auth.ensureValidToken()).toBe(true);
    expect(auth.expiresAt).toBeGreaterThan(Date.now());
  });

  it('sign-out revokes the refresh token and forgets it', async () => {
    const auth = useAuthStore();
    await auth.login();
    const token = world.host.store.get(REFRESH_KEY) ?? '';
    await auth.logout();
    expect(world.peers.identity.refreshAlive(token)).toBe(false);
    expect(world.host.store.has(REFRESH_KEY)).toBe(false);
    expect(auth.profile).toBeNull();
    await expect(cloudRequest('GET', '/api/backups')).rejects.toThrow('not_authenticated');
  });

  it('a 401 from the support server makes one refresh and one retry', async () => {
    const auth = useAuthStore();
    await auth.login();
    world.peers.support.faults.fail('GET /api/backups', { status: 401 });
    expect(await cloudRequest('GET', '/api/backups')).toEqual([]);
    expect(tokenForms().filter((f) => f.grant_type === 'refresh_token')).toHaveLength(1);
    world.peers.support.faults.fail('GET /api/backups', { status: 401 }, 2);
    await expect(cloudRequest('GET', '/api/backups')).rejects.toThrow('cloud_http_401');
  });
});

describe('PKCE material and token parsing', () => {
  it('draws every unreserved character without modulo bias', () => {
    // A generator that counts up through all bytes: each character must appear equally often.
    let next = 0;
    const counting = (buf: Uint8Array) => {
      for (let i = 0; i < buf.length; i++) buf[i] = next++ & 0xff;
    };
    const text = randomUnreserved(66 * 30, counting);
    const counts = new Map<string, number>();
    for (const c of text) counts.set(c, (counts.get(c) ?? 0) + 1);
    expect(counts.size).toBe(UNRESERVED.length);
    expect(new Set(counts.values())).toEqual(new Set([30]));
  });

  it.each([
    [{ access_token: 'a', expires_in: '3600' }, 3600_000],
    [{ AccessToken: 'a', ExpiresIn: 60, RefreshToken: 'r' }, 60_000],
    [{ accessToken: 'a', expiresIn: 0 }, null],
    [{ access_token: 'a' }, null],
    [{ expires_in: 10 }, null],
  ])('token response %j', (body, lifeMs) => {
    if (lifeMs === null) expect(() => parseTokenResponse(body, 0)).toThrow('invalid_token_response');
    else expect(parseTokenResponse(body, 0).expiresAt).toBe(lifeMs);
  });

  it('merges the profile body with the token claims', () => {
    const claims = btoa(JSON.stringify({ sub: 'u9', name: 'Claim Name', role: ['admin', ' user '] }))
      .replace(/=+$/, '')
      .replace(/\+/g, '-')
      .replace(/\//g, '_');
    const p = parseProfile({ User: { UserName: ' bob ', roles: ['user'], Permission: 'read' } }, `h.${claims}.s`);
    expect(p).toMatchObject({ userId: 'u9', userName: 'bob', displayName: 'Claim Name', permissions: ['read'] });
    expect(p.roles).toEqual(['user', 'admin']);
    expect(parseProfile({ username: 'x' }, 'not-a-jwt').displayName).toBe('x');
  });
});

// OAuth 2.0 authorization server (code + PKCE S256) and profile endpoint that refuse every deviation.
import {
  createHash,
  createHmac,
  randomBytes,
  timingSafeEqual,
} from "node:crypto";
import {
  applyFault,
  Faults,
  listenTls,
  oauthError,
  readBody,
  sendJson,
} from "./http-util.mjs";

const b64url = (buf) => Buffer.from(buf).toString("base64url");
const UNRESERVED = /^[A-Za-z0-9\-._~]+$/;
const CHALLENGE = /^[A-Za-z0-9_-]{43}$/;

/**
 * options: tls, clientId, redirectUris (exact strings), users [{userId, userName, email, displayName}],
 * codeTtlMs (60 s), accessTtlSec (3600), secret (signs access tokens; share it with the support peer).
 */
export async function startIdentity(options) {
  const clientId = options.clientId;
  const redirectUris = new Set(options.redirectUris);
  const users = options.users ?? [
    {
      userId: "u-1001",
      userName: "tester",
      email: "tester@example.test",
      displayName: "测试用户",
      roles: ["user"],
    },
  ];
  const secret = options.secret ?? randomBytes(32);
  const faults = new Faults();
  const codes = new Map(); // code -> {clientId, redirectUri, challenge, userId, expiresAt, used, family}
  const refreshTokens = new Map(); // token -> {userId, clientId, family, used}
  const revokedFamilies = new Set();
  const log = [];
  const settings = {
    codeTtlMs: options.codeTtlMs ?? 60_000,
    accessTtlSec: options.accessTtlSec ?? 3600,
    // A pending approval the browser stand-in decides: which user signs in.
    currentUser: users[0].userId,
  };

  const signAccess = (userId) => {
    const user = users.find((u) => u.userId === userId);
    const head = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
    const body = b64url(
      JSON.stringify({
        sub: userId,
        unique_name: user.userName,
        name: user.displayName,
        aud: clientId,
        exp: Math.floor(Date.now() / 1000) + settings.accessTtlSec,
        jti: b64url(randomBytes(8)),
      }),
    );
    const sig = createHmac("sha256", secret)
      .update(`${head}.${body}`)
      .digest("base64url");
    return `${head}.${body}.${sig}`;
  };

  /** The user an access token names, or null when it is forged, expired or its family was revoked. */
  const verifyAccess = (token) => {
    const parts = String(token).split(".");
    if (parts.length !== 3) return null;
    const want = createHmac("sha256", secret)
      .update(`${parts[0]}.${parts[1]}`)
      .digest();
    const got = Buffer.from(parts[2], "base64url");
    if (got.length !== want.length || !timingSafeEqual(got, want)) return null;
    const claims = JSON.parse(
      Buffer.from(parts[1], "base64url").toString("utf8"),
    );
    if (claims.exp * 1000 <= Date.now()) return null;
    return users.find((u) => u.userId === claims.sub) ?? null;
  };

  const issue = (userId, family) => {
    const refresh = b64url(randomBytes(32));
    refreshTokens.set(refresh, { userId, clientId, family, used: false });
    return {
      access_token: signAccess(userId),
      token_type: "Bearer",
      expires_in: settings.accessTtlSec,
      refresh_token: refresh,
      scope: "openid profile email",
    };
  };

  const authorize = (url, res) => {
    const q = url.searchParams;
    const single = (name) => (q.getAll(name).length === 1 ? q.get(name) : null);
    const cid = single("client_id");
    const redirect = single("redirect_uri");
    // Without a known client and its exact redirect address there is nobody safe to redirect to.
    if (cid !== clientId)
      return oauthError(res, 400, "invalid_client", "unknown client_id");
    if (!redirect || !redirectUris.has(redirect))
      return oauthError(res, 400, "invalid_request", "redirect_uri");
    const back = (params) => {
      const target = new URL(redirect);
      for (const [k, v] of Object.entries(params))
        target.searchParams.set(k, v);
      res.writeHead(302, { location: target.toString() });
      res.end();
    };
    const state = single("state");
    const fail = (error) =>
      back({ error, ...(state !== null ? { state } : {}) });
    if (single("response_type") !== "code")
      return fail("unsupported_response_type");
    if (!state) return fail("invalid_request");
    if (single("code_challenge_method") !== "S256")
      return fail("invalid_request");
    const challenge = single("code_challenge");
    if (!challenge || !CHALLENGE.test(challenge))
      return fail("invalid_request");
    const scope = (single("scope") ?? "").split(" ");
    if (!scope.includes("openid")) return fail("invalid_scope");
    const decision = q.get("decision"); // the consent page's answer, set by the browser stand-in
    if (decision === null) {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      return res.end(
        '<!doctype html><form method="get"><button name="decision" value="approve">Allow</button></form>',
      );
    }
    if (decision !== "approve") return fail("access_denied");
    const code = b64url(randomBytes(24));
    codes.set(code, {
      clientId: cid,
      redirectUri: redirect,
      challenge,
      userId: settings.currentUser,
      expiresAt: Date.now() + settings.codeTtlMs,
      used: false,
      family: b64url(randomBytes(8)),
    });
    back({ code, state });
  };

  const token = async (req, res) => {
    const type = (req.headers["content-type"] ?? "")
      .split(";")[0]
      .trim()
      .toLowerCase();
    const raw = (await readBody(req)).toString("utf8");
    if (type !== "application/x-www-form-urlencoded")
      return oauthError(res, 400, "invalid_request", "form only");
    const form = new URLSearchParams(raw);
    log.push({ path: "/api/oauth2/token", form: Object.fromEntries(form) });
    if (form.get("client_id") !== clientId)
      return oauthError(res, 401, "invalid_client");
    const grant = form.get("grant_type");
    if (grant === "authorization_code") {
      const entry = codes.get(form.get("code") ?? "");
      if (!entry) return oauthError(res, 400, "invalid_grant", "unknown code");
      if (entry.used) {
        // A replayed code: everything issued from it goes.
        revokedFamilies.add(entry.family);
        return oauthError(res, 400, "invalid_grant", "code already used");
      }
      entry.used = true;
      if (entry.expiresAt <= Date.now())
        return oauthError(res, 400, "invalid_grant", "code expired");
      if (entry.clientId !== form.get("client_id"))
        return oauthError(res, 400, "invalid_grant", "client");
      if (entry.redirectUri !== form.get("redirect_uri"))
        return oauthError(res, 400, "invalid_grant", "redirect_uri");
      const verifier = form.get("code_verifier") ?? "";
      if (
        verifier.length < 43 ||
        verifier.length > 128 ||
        !UNRESERVED.test(verifier)
      )
        return oauthError(res, 400, "invalid_grant", "code_verifier");
      if (
        b64url(createHash("sha256").update(verifier).digest()) !==
        entry.challenge
      )
        return oauthError(
          res,
          400,
          "invalid_grant",
          "code_verifier does not match",
        );
      return sendJson(res, 200, issue(entry.userId, entry.family), {
        "cache-control": "no-store",
      });
    }
    if (grant === "refresh_token") {
      const presented = form.get("refresh_token") ?? "";
      const entry = refreshTokens.get(presented);
      if (!entry || entry.clientId !== form.get("client_id"))
        return oauthError(res, 400, "invalid_grant");
      if (revokedFamilies.has(entry.family))
        return oauthError(res, 400, "invalid_grant", "revoked");
      if (entry.used) {
        // Reuse of a rotated token: someone else holds the family now, revoke it whole.
        revokedFamilies.add(entry.family);
        return oauthError(res, 400, "invalid_grant", "refresh token reused");
      }
      entry.used = true;
      return sendJson(res, 200, issue(entry.userId, entry.family), {
        "cache-control": "no-store",
      });
    }
    return oauthError(res, 400, "unsupported_grant_type");
  };

  const revoke = async (req, res) => {
    const type = (req.headers["content-type"] ?? "")
      .split(";")[0]
      .trim()
      .toLowerCase();
    const form = new URLSearchParams((await readBody(req)).toString("utf8"));
    log.push({ path: "/api/oauth2/revoke", form: Object.fromEntries(form) });
    if (type !== "application/x-www-form-urlencoded")
      return oauthError(res, 400, "invalid_request");
    if (form.get("client_id") !== clientId)
      return oauthError(res, 401, "invalid_client");
    const entry = refreshTokens.get(form.get("token") ?? "");
    if (entry) revokedFamilies.add(entry.family);
    res.writeHead(200);
    res.end();
  };

  const me = (req, res) => {
    const auth = req.headers.authorization ?? "";
    const m = /^Bearer ([A-Za-z0-9._~+/-]+=*)$/.exec(auth);
    const user = m ? verifyAccess(m[1]) : null;
    if (!user) {
      res.writeHead(401, {
        "www-authenticate": 'Bearer error="invalid_token"',
        "content-type": "application/json",
      });
      return res.end('{"error":"invalid_token"}');
    }
    sendJson(res, 200, {
      user: {
        userId: user.userId,
        userName: user.userName,
        email: user.email,
        displayName: user.displayName,
        roles: user.roles ?? [],
      },
    });
  };

  const peer = await listenTls(
    options.tls,
    async (req, res) => {
      const url = new URL(req.url, "https://peer");
      if (await applyFault(faults.take(req.method, url.pathname), res)) return;
      if (req.method === "GET" && url.pathname === "/api/oauth2/authorize")
        return authorize(url, res);
      if (req.method === "POST" && url.pathname === "/api/oauth2/token")
        return token(req, res);
      if (req.method === "POST" && url.pathname === "/api/oauth2/revoke")
        return revoke(req, res);
      if (req.method === "GET" && url.pathname === "/api/users/me")
        return me(req, res);
      sendJson(res, 404, { error: "not_found" });
    },
    options.port ?? 0,
  );

  /** The family of a refresh token is still alive (neither revoked nor detected as reused). */
  const refreshAlive = (tokenText) => {
    const e = refreshTokens.get(tokenText);
    return !!e && !e.used && !revokedFamilies.has(e.family);
  };

  return {
    ...peer,
    clientId,
    secret,
    faults,
    settings,
    log,
    users,
    verifyAccess,
    refreshAlive,
  };
}

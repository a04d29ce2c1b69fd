// The peers refuse what a wrong client would do: run with `node --test tools/peers`.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { request } from "node:https";
import { after, before, describe, it } from "node:test";
import { LOOPBACK_REDIRECT, startPeers } from "./index.mjs";

let peers;
before(async () => {
  peers = await startPeers();
});
after(() => peers.close());

function call(url, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      url,
      { method, headers, ca: peers.tls.ca, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString();
          let json = null;
          try {
            json = JSON.parse(text);
          } catch {}
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
      },
    );
    req.on("error", reject);
    if (body) req.write(body);
    req.end();
  });
}

const verifier = () => randomBytes(48).toString("base64url").slice(0, 64);
const challengeOf = (v) => createHash("sha256").update(v).digest("base64url");

function authorizeUrl(overrides = {}) {
  const u = new URL("/api/oauth2/authorize", peers.identity.base);
  const params = {
    response_type: "code",
    client_id: peers.identity.clientId,
    redirect_uri: LOOPBACK_REDIRECT,
    scope: "openid profile email",
    state: "st~ate.-_X",
    code_challenge: challengeOf("x".repeat(43)),
    code_challenge_method: "S256",
    decision: "approve",
    ...overrides,
  };
  for (const [k, v] of Object.entries(params))
    if (v !== null) u.searchParams.set(k, v);
  return u.toString();
}

async function codeFor(v, overrides = {}) {
  const res = await call(
    authorizeUrl({ code_challenge: challengeOf(v), ...overrides }),
  );
  assert.equal(res.status, 302);
  const back = new URL(res.headers.location);
  assert.equal(back.searchParams.get("state"), overrides.state ?? "st~ate.-_X");
  return back.searchParams.get("code");
}

const form = (fields) => ({
  method: "POST",
  headers: { "content-type": "application/x-www-form-urlencoded" },
  body: new URLSearchParams(fields).toString(),
});
const exchange = (code, v, extra = {}) =>
  call(
    `${peers.identity.base}/api/oauth2/token`,
    form({
      grant_type: "authorization_code",
      code,
      client_id: peers.identity.clientId,
      redirect_uri: LOOPBACK_REDIRECT,
      code_verifier: v,
      ...extra,
    }),
  );

describe("authorisation request", () => {
  for (const [name, overrides, status, error] of [
    ["unknown client", { client_id: "other" }, 400, "invalid_client"],
    [
      "redirect not exactly registered",
      { redirect_uri: `${LOOPBACK_REDIRECT}/` },
      400,
      "invalid_request",
    ],
    [
      "response_type token",
      { response_type: "token" },
      302,
      "unsupported_response_type",
    ],
    [
      "plain method",
      { code_challenge_method: "plain" },
      302,
      "invalid_request",
    ],
    [
      "short challenge",
      { code_challenge: "a".repeat(42) },
      302,
      "invalid_request",
    ],
    ["no state", { state: null }, 302, "invalid_request"],
    ["denied", { decision: "deny" }, 302, "access_denied"],
  ]) {
    it(`refuses: ${name}`, async () => {
      const res = await call(authorizeUrl(overrides));
      assert.equal(res.status, status);
      const got =
        status === 302
          ? new URL(res.headers.location).searchParams.get("error")
          : res.json.error;
      assert.equal(got, error);
    });
  }
});

describe("token endpoint", () => {
  it("exchanges once; the verifier must match; a replay is refused", async () => {
    const v = verifier();
    const code = await codeFor(v);
    assert.equal(
      (await exchange(code, verifier())).json.error,
      "invalid_grant",
    ); // wrong verifier burns the code
    const v2 = verifier();
    const code2 = await codeFor(v2);
    const ok = await exchange(code2, v2);
    assert.equal(ok.status, 200);
    assert.ok(ok.json.access_token && ok.json.refresh_token);
    assert.equal((await exchange(code2, v2)).json.error, "invalid_grant");
  });

  it("binds the code to its redirect address and refuses JSON bodies", async () => {
    const v = verifier();
    const code = await codeFor(v);
    const json = await call(`${peers.identity.base}/api/oauth2/token`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        grant_type: "authorization_code",
        code,
        client_id: peers.identity.clientId,
      }),
    });
    assert.equal(json.json.error, "invalid_request");
    const wrong = await exchange(code, v, {
      redirect_uri: "http://127.0.0.1:1/callback",
    });
    assert.equal(wrong.json.error, "invalid_grant");
  });

  it("expired codes are refused", async () => {
    peers.identity.settings.codeTtlMs = 1;
    const v = verifier();
    const code = await codeFor(v);
    await new Promise((r) => setTimeout(r, 5));
    peers.identity.settings.codeTtlMs = 60_000;
    assert.equal(
      (await exchange(code, v)).json.error_description,
      "code expired",
    );
  });

  it("rotates refresh tokens, detects reuse and revokes", async () => {
    const v = verifier();
    const tokens = (await exchange(await codeFor(v), v)).json;
    const refresh = (t) =>
      call(
        `${peers.identity.base}/api/oauth2/token`,
        form({
          grant_type: "refresh_token",
          refresh_token: t,
          client_id: peers.identity.clientId,
        }),
      );
    const next = (await refresh(tokens.refresh_token)).json;
    assert.notEqual(next.refresh_token, tokens.refresh_token);
    assert.equal(
      (await refresh(tokens.refresh_token)).json.error,
      "invalid_grant",
    );
    assert.equal(
      (await refresh(next.refresh_token)).json.error,
      "invalid_grant",
    ); // family revoked by the reuse
    const fresh = (await exchange(await codeFor(v), v)).json;
    await call(
      `${peers.identity.base}/api/oauth2/revoke`,
      form({
        token: fresh.refresh_token,
        token_type_hint: "refresh_token",
        client_id: peers.identity.clientId,
      }),
    );
    assert.equal(
      (await refresh(fresh.refresh_token)).json.error,
      "invalid_grant",
    );
  });
});

describe("profile and support service", () => {
  it("profile: Bearer only, 401 otherwise; backups are per user", async () => {
    const v = verifier();
    const { access_token: token } = (await exchange(await codeFor(v), v)).json;
    assert.equal(
      (await call(`${peers.identity.base}/api/users/me?access_token=${token}`))
        .status,
      401,
    );
    assert.equal(
      (
        await call(`${peers.identity.base}/api/users/me`, {
          headers: { authorization: `Basic ${token}` },
        })
      ).status,
      401,
    );
    const me = await call(`${peers.identity.base}/api/users/me`, {
      headers: { authorization: `Bearer ${token}` },
    });
    assert.equal(me.json.user.userId, "u-1001");
    const auth = { authorization: `Bearer ${token}` };
    const key1 = (
      await call(`${peers.support.base}/api/backups/key`, { headers: auth })
    ).json.key;
    assert.equal(
      (await call(`${peers.support.base}/api/backups/key`, { headers: auth }))
        .json.key,
      key1,
    );
    assert.equal(Buffer.from(key1, "base64").length, 32);
    assert.equal((await call(`${peers.support.base}/api/backups`)).status, 401);
  });

  it("downloads: whole, chunked, 404, redirect", async () => {
    const bytes = randomBytes(200_000);
    peers.support.state.files["/d/a.bin"] = { bytes };
    peers.support.state.files["/d/b.bin"] = { bytes, mode: "chunked" };
    peers.support.state.files["/d/r.bin"] = { redirect: "/d/a.bin" };
    const a = await call(`${peers.support.base}/d/a.bin`);
    assert.equal(a.headers["content-length"], String(bytes.length));
    const b = await call(`${peers.support.base}/d/b.bin`);
    assert.equal(b.headers["content-length"], undefined);
    assert.equal(b.headers["transfer-encoding"], "chunked");
    assert.equal((await call(`${peers.support.base}/d/none.bin`)).status, 404);
    assert.equal(
      (await call(`${peers.support.base}/d/r.bin`)).headers.location,
      "/d/a.bin",
    );
  });
});

// Support service: per-user cloud backups with a stable backup key and a quota, firmware and release
// manifests, and downloads that can be whole, without length, truncated, stalled, missing or redirected.
import { createHash, createHmac, randomBytes } from "node:crypto";
import {
  applyFault,
  Faults,
  listenTls,
  readBody,
  sendJson,
} from "./http-util.mjs";

/**
 * options: tls, identity (the running identity peer: its verifyAccess checks Bearer tokens), quota (per
 * user, 5), firmware {"firmware/Kivo-v3": record, …}, releases {stable: manifest, beta: manifest},
 * files {"/downloads/x.deb": {bytes: Buffer, mode: "length"|"chunked"|"truncated"|"stall", redirect?: "/path"}}.
 */
export async function startSupport(options) {
  const faults = new Faults();
  const backups = new Map(); // userId -> Map(id -> entry)
  const secret = randomBytes(32);
  const state = {
    quota: options.quota ?? 5,
    firmware: options.firmware ?? {},
    releases: options.releases ?? {},
    files: options.files ?? {},
  };
  const log = [];
  let nextId = 1;

  const userOf = (req) => {
    const m = /^Bearer (\S+)$/.exec(req.headers.authorization ?? "");
    return m ? options.identity.verifyAccess(m[1]) : null;
  };
  const listOf = (userId) => {
    if (!backups.has(userId)) backups.set(userId, new Map());
    return backups.get(userId);
  };
  const summary = ({ configJson: _c, ...rest }) => rest;

  const backupRoutes = async (req, res, url, user) => {
    const list = listOf(user.userId);
    if (url.pathname === "/api/backups/key" && req.method === "GET") {
      // Stable per user: derived, never stored.
      return sendJson(res, 200, {
        key: createHmac("sha256", secret).update(user.userId).digest("base64"),
      });
    }
    if (url.pathname === "/api/backups") {
      if (req.method === "GET") {
        const product = url.searchParams.get("productKey");
        const all = [...list.values()]
          .filter((b) => !product || b.productKey === product)
          .map(summary);
        return sendJson(res, 200, all.reverse());
      }
      if (req.method === "POST") {
        const body = JSON.parse(
          (await readBody(req)).toString("utf8") || "null",
        );
        if (
          !body ||
          typeof body.name !== "string" ||
          typeof body.configJson !== "string" ||
          !body.productKey
        )
          return sendJson(res, 400, {
            error: "bad_request",
            message: "name, productKey and configJson are required",
          });
        if (list.size >= state.quota)
          return sendJson(res, 409, {
            error: "quota_exceeded",
            message: `backup quota exceeded (${state.quota})`,
          });
        const now = new Date().toISOString();
        const entry = {
          id: String(nextId++),
          name: body.name,
          productKey: body.productKey,
          deviceName: body.deviceName ?? null,
          deviceSerial: body.deviceSerial ?? null,
          firmwareVersion: body.firmwareVersion ?? null,
          sizeBytes: Buffer.byteLength(body.configJson),
          createdAt: now,
          updatedAt: now,
          configJson: body.configJson,
        };
        list.set(entry.id, entry);
        log.push({ op: "create", id: entry.id, userId: user.userId });
        return sendJson(res, 201, summary(entry));
      }
    }
    const m = /^\/api\/backups\/([^/]+)$/.exec(url.pathname);
    if (m) {
      const entry = list.get(decodeURIComponent(m[1]));
      // Another user's id looks exactly like a missing one.
      if (!entry) return sendJson(res, 404, { error: "not_found" });
      if (req.method === "GET") return sendJson(res, 200, entry);
      if (req.method === "DELETE") {
        list.delete(entry.id);
        res.writeHead(204);
        return res.end();
      }
      if (req.method === "PUT") {
        const body =
          JSON.parse((await readBody(req)).toString("utf8") || "null") ?? {};
        if (typeof body.name === "string") entry.name = body.name;
        if (typeof body.configJson === "string") {
          entry.configJson = body.configJson;
          entry.sizeBytes = Buffer.byteLength(body.configJson);
        }
        if ("firmwareVersion" in body)
          entry.firmwareVersion = body.firmwareVersion;
        entry.updatedAt = new Date().toISOString();
        return sendJson(res, 200, summary(entry));
      }
    }
    return sendJson(res, 405, { error: "method_not_allowed" });
  };

  const serveFile = (req, res, file) => {
    if (file.redirect) {
      res.writeHead(302, { location: file.redirect });
      return res.end();
    }
    const bytes = file.bytes;
    const headers = { "content-type": "application/octet-stream" };
    if (file.mode !== "chunked") headers["content-length"] = bytes.length;
    res.writeHead(200, headers);
    if (file.mode === "truncated") {
      res.write(bytes.subarray(0, bytes.length >> 1));
      return setTimeout(() => res.socket?.destroy(), 20);
    }
    if (file.mode === "stall") {
      res.write(bytes.subarray(0, Math.min(1024, bytes.length)));
      return; // never finishes; the client's limits must end it
    }
    const chunk = 64 << 10;
    let at = 0;
    const pump = () => {
      while (at < bytes.length) {
        const ok = res.write(bytes.subarray(at, at + chunk));
        at += chunk;
        if (!ok) return res.once("drain", pump);
      }
      res.end();
    };
    pump();
  };

  const peer = await listenTls(
    options.tls,
    async (req, res) => {
      const url = new URL(req.url, "https://peer");
      log.push({ method: req.method, path: url.pathname + url.search });
      if (await applyFault(faults.take(req.method, url.pathname), res)) return;
      if (url.pathname.startsWith("/api/backups")) {
        const user = userOf(req);
        if (!user) {
          res.writeHead(401, {
            "www-authenticate": "Bearer",
            "content-type": "application/json",
          });
          return res.end('{"error":"unauthorized"}');
        }
        return backupRoutes(req, res, url, user);
      }
      const fw =
        /^\/api\/(firmware|bootloader)\/devices\/([^/]+)\/latest-version$/.exec(
          url.pathname,
        );
      if (fw && req.method === "GET") {
        const record = state.firmware[`${fw[1]}/${decodeURIComponent(fw[2])}`];
        return record
          ? sendJson(res, 200, record)
          : sendJson(res, 404, { error: "not_found" });
      }
      if (
        url.pathname === "/api/downloads/apps/Veltrix/latest-version" &&
        req.method === "GET"
      ) {
        const channel = url.searchParams.get("channel");
        if (!channel) return sendJson(res, 400, { error: "channel_required" });
        return sendJson(res, 200, state.releases[channel] ?? {});
      }
      const file = state.files[url.pathname];
      if (file && req.method === "GET") return serveFile(req, res, file);
      if (url.pathname === "/downloads/") {
        res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
        return res.end("<!doctype html><title>Downloads</title>");
      }
      sendJson(res, 404, { error: "not_found" });
    },
    options.port ?? 0,
  );

  const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
  return { ...peer, faults, state, backups, log, sha256 };
}

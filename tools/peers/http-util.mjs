// Shared pieces of the peers: body reading, JSON answers, one-shot fault switches.
import { createServer } from "node:https";

export function readBody(req, limit = 8 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error("body too large"));
        req.destroy();
      } else chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    "content-type": "application/json",
    "content-length": body.length,
    ...headers,
  });
  res.end(body);
}

export const oauthError = (res, status, error, description) =>
  sendJson(
    res,
    status,
    { error, ...(description ? { error_description: description } : {}) },
    {
      "cache-control": "no-store",
    },
  );

/**
 * Fault switches: `fail(route, fault, times)` makes the next `times` requests whose "METHOD path"
 * starts with `route` answer with the fault instead: {status, body} | {drop: true} | {delayMs}.
 */
export class Faults {
  constructor() {
    this.list = [];
  }
  fail(route, fault, times = 1) {
    this.list.push({ route, fault, times });
  }
  clear() {
    this.list = [];
  }
  take(method, path) {
    const key = `${method} ${path}`;
    const i = this.list.findIndex(
      (f) => key.startsWith(f.route) || path.startsWith(f.route),
    );
    if (i < 0) return null;
    const f = this.list[i];
    if (--f.times <= 0) this.list.splice(i, 1);
    return f.fault;
  }
}

/** Applies a fault; true when the request was answered (or dropped) by it. */
export async function applyFault(fault, res) {
  if (!fault) return false;
  if (fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
  if (fault.drop) {
    res.socket?.destroy();
    return true;
  }
  if (fault.status) {
    if (typeof fault.body === "string") {
      res.writeHead(fault.status, { "content-type": "text/plain" });
      res.end(fault.body);
    } else
      sendJson(
        res,
        fault.status,
        fault.body ?? { error: `fault_${fault.status}` },
      );
    return true;
  }
  return false;
}

/** An HTTPS server on 127.0.0.1 at a free port; resolves with it and its base address. */
export function listenTls(tls, handler, port = 0) {
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    Promise.resolve(handler(req, res)).catch((e) => {
      if (!res.headersSent)
        sendJson(res, 500, {
          error: "server_error",
          message: String(e?.message ?? e),
        });
      else res.destroy();
    });
  });
  const sockets = new Set();
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      const { port: p } = server.address();
      resolve({
        server,
        base: `https://127.0.0.1:${p}`,
        close: () =>
          new Promise((r) => {
            for (const s of sockets) s.destroy();
            server.close(() => r());
          }),
      });
    });
  });
}

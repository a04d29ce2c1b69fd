// The user's browser: opens the authorisation address, answers the consent page, and follows the
// redirect into the app's loopback listener (asking for the icon first, as browsers do).
import { request as httpsRequest } from "node:https";
import { request as httpRequest } from "node:http";

function get(url, ca) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = (u.protocol === "https:" ? httpsRequest : httpRequest)(
      u,
      { method: "GET", ca },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () =>
          resolve({
            status: res.statusCode,
            location: res.headers.location,
            body: Buffer.concat(chunks).toString(),
          }),
        );
      },
    );
    req.on("error", reject);
    req.end();
  });
}

/**
 * action: "approve" | "deny" | "tamper-state". Resolves with {status, body} of the loopback's answer and
 * the redirect it followed.
 */
export async function browseSignIn(
  authorizeUrl,
  { action = "approve", ca, favicon = true } = {},
) {
  const consent = await get(authorizeUrl, ca);
  if (consent.status !== 200)
    throw new Error(`authorize page: HTTP ${consent.status} ${consent.body}`);
  const decided = new URL(authorizeUrl);
  decided.searchParams.set("decision", action === "deny" ? "deny" : "approve");
  const answer = await get(decided.toString(), ca);
  if (answer.status !== 302 || !answer.location)
    throw new Error(`authorize: HTTP ${answer.status} ${answer.body}`);
  const target = new URL(answer.location);
  if (action === "tamper-state")
    target.searchParams.set("state", `${target.searchParams.get("state")}x`);
  if (favicon) await get(new URL("/favicon.ico", target).toString(), ca);
  const landed = await get(target.toString(), ca);
  return { ...landed, redirect: target.toString() };
}

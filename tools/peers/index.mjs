// Starts the TLS material and both services; `deployment()` gives the app's deployment record for them.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { startIdentity } from "./identity.mjs";
import { startSupport } from "./support.mjs";
import { makeTestTls } from "./tls.mjs";

export { browseSignIn } from "./browser.mjs";
export { makeTestTls } from "./tls.mjs";

export const TEST_CLIENT_ID = "veltrix-desktop-test";
export const LOOPBACK_REDIRECT = "http://127.0.0.1:46572/callback";

export async function startPeers(options = {}) {
  const tls = makeTestTls();
  const clientId = options.clientId ?? TEST_CLIENT_ID;
  const identity = await startIdentity({
    tls,
    clientId,
    redirectUris: options.redirectUris ?? [LOOPBACK_REDIRECT],
    ...options.identity,
  });
  const support = await startSupport({ tls, identity, ...options.support });
  const deployment = (extra = {}) => ({
    identityBase: identity.base,
    supportBase: support.base,
    clientId,
    httpAllowlist: [`${identity.base}/**`, `${support.base}/**`],
    caFile: tls.caFile,
    loopbackPort: 46572,
    ...extra,
  });
  return {
    tls,
    identity,
    support,
    deployment,
    writeDeployment(file, extra) {
      writeFileSync(file, JSON.stringify(deployment(extra), null, 2));
      return file;
    },
    async close() {
      await identity.close();
      await support.close();
      tls.dispose();
    },
  };
}

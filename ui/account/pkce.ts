// PKCE and state material: unbiased random characters, the S256 challenge.
export const UNRESERVED = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~';
// Bytes at or above this would favour the first characters under a plain modulo.
const LIMIT = Math.floor(256 / UNRESERVED.length) * UNRESERVED.length;

export function randomUnreserved(
  length: number,
  random: (buf: Uint8Array) => void = (b) => crypto.getRandomValues(b),
): string {
  let out = '';
  const buf = new Uint8Array(length * 2);
  while (out.length < length) {
    random(buf);
    for (const b of buf) {
      if (b < LIMIT) out += UNRESERVED[b % UNRESERVED.length];
      if (out.length === length) break;
    }
  }
  return out;
}

export function base64Url(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export async function s256Challenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

export interface PkceMaterial {
  state: string;
  nonce: string;
  verifier: string;
  challenge: string;
}

export async function makePkce(): Promise<PkceMaterial> {
  const verifier = randomUnreserved(64);
  return {
    state: randomUnreserved(48),
    nonce: randomUnreserved(48),
    verifier,
    challenge: await s256Challenge(verifier),
  };
}

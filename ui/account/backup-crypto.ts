// End-to-end encryption of backed-up configurations: "v1.{iv}.{ciphertext+tag}", AES-GCM, 12-byte IV.
const TAG = 'v1';

const b64 = (bytes: Uint8Array) => {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
};
const unb64 = (text: string) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

export function importBackupKey(base64Key: string): Promise<CryptoKey> {
  return crypto.subtle.importKey('raw', unb64(base64Key), 'AES-GCM', false, ['encrypt', 'decrypt']);
}

export async function encryptConfig(key: CryptoKey, plaintext: string): Promise<string> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(plaintext));
  return `${TAG}.${b64(iv)}.${b64(new Uint8Array(ct))}`;
}

export const isEncrypted = (text: string) => text.startsWith(`${TAG}.`);

/** Plain text (older backups) comes back as it is; tampered or foreign ciphertext throws. */
export async function decryptConfig(key: () => Promise<CryptoKey>, text: string): Promise<string> {
  if (!isEncrypted(text)) return text;
  const [, ivText, ctText, ...rest] = text.split('.');
  if (ivText === undefined || ctText === undefined || rest.length > 0) throw new Error('backup_ciphertext_malformed');
  let iv: Uint8Array;
  let ct: Uint8Array;
  try {
    iv = unb64(ivText);
    ct = unb64(ctText);
  } catch {
    throw new Error('backup_ciphertext_malformed');
  }
  if (iv.length !== 12) throw new Error('backup_ciphertext_malformed');
  const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, await key(), ct);
  return new TextDecoder().decode(plain);
}

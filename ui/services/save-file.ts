// Where a file the page produces goes: a plain download through a link with a blob URL, in a browser
// and in the desktop app alike (the host turns a page download into the desktop's save dialog).
// Tests replace the saver through `setSaveTextFile`; a saver resolving false means the user cancelled,
// which ends an export silently.

export type SaveTextFile = (name: string, text: string) => Promise<boolean>;

// The host's save dialog may stay open for minutes while the download reads the blob; a revoked URL
// would fail it. A few kilobytes held for ten minutes cost nothing.
const REVOKE_AFTER_MS = 10 * 60 * 1000;

const downloadThroughLink: SaveTextFile = (name, text) => {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  a.style.display = 'none';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_AFTER_MS);
  return Promise.resolve(true);
};

let saver: SaveTextFile = downloadThroughLink;

export function saveTextFile(name: string, text: string): Promise<boolean> {
  return saver(name, text);
}

/** Replaces the saver (tests); null puts the download back. */
export function setSaveTextFile(next: SaveTextFile | null): void {
  saver = next ?? downloadThroughLink;
}

// Where a file the page produces goes. In a browser, and in the desktop app until the host offers its
// save dialog, it is a download through a link. The host's native save dialog replaces
// `saveTextFile` through `setSaveTextFile`; it resolves false when the user cancels, which ends the
// export silently.

export type SaveTextFile = (name: string, text: string) => Promise<boolean>;

const downloadThroughLink: SaveTextFile = (name, text) => {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return Promise.resolve(true);
};

let saver: SaveTextFile = downloadThroughLink;

export function saveTextFile(name: string, text: string): Promise<boolean> {
  return saver(name, text);
}

export function setSaveTextFile(next: SaveTextFile | null): void {
  saver = next ?? downloadThroughLink;
}

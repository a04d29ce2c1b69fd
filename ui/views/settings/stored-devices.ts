// Device memory kept by serial number (the auto-stream lists of the lighting and screen streams).
// Each store that keeps such a list registers how to empty it.
const lists = new Map<string, () => void>();

export function registerStoredDevices(name: string, clear: () => void): void {
  lists.set(name, clear);
}

/** Empties every registered list; the names of those emptied. */
export function clearStoredDevices(): string[] {
  for (const clear of lists.values()) clear();
  return [...lists.keys()];
}

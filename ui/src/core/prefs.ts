// The page's preferences in the webview's local storage. Every access
// tolerates a storage that is missing or throws: a failed read counts as
// absent and a failed write is dropped.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

type StoreSource = () => KeyValueStore | null | undefined;

let source: StoreSource = () => (globalThis as { localStorage?: KeyValueStore }).localStorage;

/** Replaces where the storage comes from (tests). */
export function useStore(next: StoreSource): void {
  source = next;
}

export function readPref(key: string): string | null {
  try {
    const value = source()?.getItem(key);
    return typeof value === "string" ? value : null;
  } catch {
    return null;
  }
}

export function writePref(key: string, value: string): void {
  try {
    source()?.setItem(key, value);
  } catch {
    // Not remembered; nothing else depends on it.
  }
}

export function removePref(key: string): void {
  try {
    source()?.removeItem(key);
  } catch {
    // As above.
  }
}

/** A stored number that is finite and not zero, else null. */
export function readNumberPref(key: string): number | null {
  const text = readPref(key);
  if (text === null || text.trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) && value !== 0 ? value : null;
}

/** Every key the front end keeps. */
export const PREF = {
  lang: "qarn.lang",
  copilotOpen: "qarn.copilot.open",
  copilotWidth: "qarn.copilot.width",
  sidebarWidth: "qarn.sidebar.width",
  treeExpanded: "qarn.tree.expanded",
  terminalHighlight: "qarn.terminal.highlight",
  localShell: "qarn.local.shell",
  logEnabled: "qarn.log.enabled",
  logFolder: "qarn.log.folder",
  skippedUpdate: "update.skippedVersion",
} as const;

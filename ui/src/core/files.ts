// The remote files panel's logic without the DOM: names, status and
// progress texts, the cd line typed into the terminal, and the display
// form of names that the server sent as bytes that are not UTF-8.
import { formatBytes, parentPath, singleQuote } from "./format.js";
import type { Translate } from "./i18n.js";

export interface RemoteEntry {
  name: string;
  path: string;
  isDir: boolean;
  isLink: boolean;
  size: number;
  modified: number | null;
  mode: number | null;
}

export interface Listing {
  path: string;
  entries: RemoteEntry[];
}

export interface TransferProgress {
  file: string;
  index: number;
  count: number;
  done: number;
  total: number;
}

/**
 * The back end carries each byte b of a name that is not UTF-8 as the
 * private-use character U+F700+b, so that operations reach the server's
 * bytes; on screen such a byte is the replacement character.
 */
export function shownPath(text: string): string {
  return text.replace(/[\uF780-\uF7FF]/g, "\uFFFD");
}

/** A new name is refused when blank or holding a "/". */
export function validName(name: string): boolean {
  return name.trim() !== "" && !name.includes("/");
}

/** The path a rename moves an entry to: its parent without a trailing "/", "/", the trimmed name. */
export function renameTarget(path: string, name: string): string {
  const parent = parentPath(path).replace(/\/$/, "");
  return `${parent}/${name.trim()}`;
}

/** Control characters (C0, DEL, C1) never go into a terminal line. */
export function hasControlChars(text: string): boolean {
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

/** "cd '<dir>'" and a carriage return, or null for a path with control characters. */
export function cdLine(dir: string): string | null {
  if (hasControlChars(dir) || /[\uF780-\uF7FF]/.test(dir)) return null;
  return `cd ${singleQuote(dir)}\r`;
}

/** "{folders} · {files}" for a listing. */
export function statusText(t: Translate, entries: readonly RemoteEntry[]): string {
  const folders = entries.filter((e) => e.isDir).length;
  return t("files.status", {
    folders: t("files.statusFolders", { n: folders }),
    files: t("files.statusFiles", { n: entries.length - folders }),
  });
}

/** The fill of the bar in whole percent; 100 when the size is unknown. */
export function progressPercent(p: TransferProgress): number {
  if (p.total === 0) return 100;
  return Math.round((100 * p.done) / p.total);
}

export function progressLabel(t: Translate, verb: string, p: TransferProgress, locale?: string): string {
  const counter = p.count > 1 ? `${p.index}/${p.count} · ` : "";
  const done = p.total === 0 ? formatBytes(p.done, locale) : t("files.progressOf", { done: formatBytes(p.done, locale), total: formatBytes(p.total, locale) });
  return t("files.progress", { verb, counter, file: shownPath(p.file), done });
}

/** The selection after a click: Ctrl toggles the row, a plain click selects it alone. */
export function clickSelection(selection: ReadonlySet<string>, path: string, toggle: boolean): Set<string> {
  if (!toggle) return new Set([path]);
  const next = new Set(selection);
  if (next.has(path)) next.delete(path);
  else next.add(path);
  return next;
}

/** The selected entries that are files, in list order. */
export function selectedFiles(entries: readonly RemoteEntry[], selection: ReadonlySet<string>): RemoteEntry[] {
  return entries.filter((e) => !e.isDir && selection.has(e.path));
}

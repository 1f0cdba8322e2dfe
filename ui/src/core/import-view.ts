// The import dialog's selection rules and how it finds the new root folder.
import type { Folder } from "./types.js";

export interface PreviewItem {
  folder: string[];
  name: string;
  protocol: string;
  host: string;
  port: number;
  username: string;
  keyPath: string | null;
  notes: string[];
  duplicate: boolean;
}

export interface SkippedItem {
  folder: string[];
  name: string;
  kind: string;
  reason: string;
}

export interface ImportPreview {
  items: PreviewItem[];
  skipped: SkippedItem[];
}

/** Every item that does not exist yet. */
export function initialSelection(items: readonly PreviewItem[]): Set<number> {
  return new Set(items.flatMap((item, index) => (item.duplicate ? [] : [index])));
}

/** The select-all box for a count of items and of selected ones. */
export function selectAllState(total: number, selected: number): { checked: boolean; indeterminate: boolean; disabled: boolean } {
  return { checked: total > 0 && selected === total, indeterminate: selected > 0 && selected < total, disabled: total === 0 };
}

/** The first top-level folder with the root name that was not there before. */
export function newRootFolder(before: ReadonlySet<string>, folders: readonly Folder[], rootName: string): Folder | null {
  return folders.find((f) => !before.has(f.id) && f.parentId === null && f.name === rootName) ?? null;
}

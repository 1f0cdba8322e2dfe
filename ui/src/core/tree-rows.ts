// What the connection tree shows and sends, without the DOM: the visible rows
// for a filter and the open folders, the folder-choice list, drops and moves.
import { folderChain, folderPath } from "./tree.js";
import type { Connection, Folder, TreePayload } from "./types.js";

export type TreeNode = { kind: "folder"; folder: Folder } | { kind: "connection"; connection: Connection };

export type TreeRow = (TreeNode & { depth: number; open: boolean }) & { id: string };

type Compare = (a: string, b: string) => number;

/** A connection matches when the filter is empty or its name or host contains it (lower case). */
export function connectionMatches(connection: Connection, filter: string): boolean {
  if (filter === "") return true;
  return connection.name.toLowerCase().includes(filter) || connection.host.toLowerCase().includes(filter);
}

/** The normalised filter: trimmed and in lower case. */
export function normaliseFilter(text: string): string {
  return text.trim().toLowerCase();
}

/**
 * The rows in display order: per level the folders (sorted, skipped without a
 * match while filtering, open when filtering or expanded) each followed by
 * its open level, then the matching connections (sorted).
 */
export function treeRows(payload: TreePayload, filter: string, expanded: ReadonlySet<string>, compare: Compare): TreeRow[] {
  const byName = <T extends { name: string }>(list: T[]) => list.sort((a, b) => compare(a.name, b.name));
  const hasMatch = new Map<string, boolean>();
  const matchOf = (id: string, seen: Set<string>): boolean => {
    const known = hasMatch.get(id);
    if (known !== undefined) return known;
    if (seen.has(id)) return false;
    seen.add(id);
    const found =
      payload.connections.some((c) => c.folderId === id && connectionMatches(c, filter)) ||
      payload.folders.some((f) => f.parentId === id && matchOf(f.id, seen));
    hasMatch.set(id, found);
    return found;
  };
  const rows: TreeRow[] = [];
  const visited = new Set<string>();
  const level = (parent: string | null, depth: number) => {
    for (const folder of byName(payload.folders.filter((f) => f.parentId === parent))) {
      if (visited.has(folder.id)) continue;
      if (filter !== "" && !matchOf(folder.id, new Set())) continue;
      visited.add(folder.id);
      const open = filter !== "" || expanded.has(folder.id);
      rows.push({ kind: "folder", folder, id: folder.id, depth, open });
      if (open) level(folder.id, depth + 1);
    }
    for (const connection of byName(payload.connections.filter((c) => c.folderId === parent && connectionMatches(c, filter)))) {
      rows.push({ kind: "connection", connection, id: connection.id, depth, open: false });
    }
  };
  level(null, 0);
  return rows;
}

/** The node of an id in the payload, or null. */
export function findNode(payload: TreePayload, id: string | null): TreeNode | null {
  if (id === null) return null;
  const folder = payload.folders.find((f) => f.id === id);
  if (folder) return { kind: "folder", folder };
  const connection = payload.connections.find((c) => c.id === id);
  return connection ? { kind: "connection", connection } : null;
}

/** Where a new item goes: the selected folder, else the selected connection's folder, else the top. */
export function defaultFolderOf(selection: TreeNode | null): string | null {
  if (!selection) return null;
  return selection.kind === "folder" ? selection.folder.id : selection.connection.folderId;
}

/** The entries after "(root)" of the folder-choice list: id and path, sorted by path, the excluded subtree left out. */
export function folderChoices(folders: readonly Folder[], exclude: string | null, compare: Compare): Array<{ value: string; label: string }> {
  return folders
    .filter((f) => exclude === null || !folderChain(folders, f.id).some((a) => a.id === exclude))
    .map((f) => ({ value: f.id, label: folderPath(folders, f.id) }))
    .sort((a, b) => compare(a.label, b.label));
}

/** The text a dragged row carries. */
export function dragText(node: TreeNode): string {
  return node.kind === "folder" ? `folder:${node.folder.id}` : `connection:${node.connection.id}`;
}

/** A dropped text as a move, or null when it must be ignored. */
export function parseDrop(text: string, target: string | null): { kind: "folder" | "connection"; id: string } | null {
  const at = text.indexOf(":");
  if (at < 0) return null;
  const kind = text.slice(0, at);
  const id = text.slice(at + 1);
  if (id === "" || id === target) return null;
  if (kind !== "folder" && kind !== "connection") return null;
  return { kind, id };
}

export type MoveCommand =
  | { command: "tree_save_connection"; connection: Connection }
  | { command: "tree_save_folder"; folder: Folder }
  | null;

/** The save that moves a node into the target folder; null when it is already there or unknown. */
export function moveCommand(payload: TreePayload, kind: "folder" | "connection", id: string, target: string | null): MoveCommand {
  if (kind === "connection") {
    const connection = payload.connections.find((c) => c.id === id);
    if (!connection || connection.folderId === target) return null;
    return { command: "tree_save_connection", connection: { ...connection, folderId: target } };
  }
  const folder = payload.folders.find((f) => f.id === id);
  if (!folder || folder.parentId === target) return null;
  return { command: "tree_save_folder", folder: { ...folder, parentId: target } };
}

/** The set of open folders from its stored JSON; anything unreadable gives the empty set. */
export function readExpanded(text: string | null): Set<string> {
  if (text === null) return new Set();
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? new Set(value.filter((v): v is string => typeof v === "string")) : new Set();
  } catch {
    return new Set();
  }
}

/** A new random version 4 UUID. */
export function newUuid(random: (bytes: Uint8Array<ArrayBuffer>) => void = (b) => (globalThis as unknown as { crypto: { getRandomValues(b: Uint8Array): void } }).crypto.getRandomValues(b)): string {
  const b = new Uint8Array(16);
  random(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

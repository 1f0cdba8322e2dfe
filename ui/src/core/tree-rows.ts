// What the connection tree shows and sends, without the DOM: the visible rows
// for a filter and the open folders, the folder-choice list, drops and moves.
import { TreeIndex, type RowPlace, type TreeNode, type TreeRow } from "./tree-index.js";
import type { Connection, Folder, TreePayload } from "./types.js";

export type { RowPlace, TreeChange, TreeNode, TreeRow } from "./tree-index.js";

type Compare = (a: string, b: string) => number;

/** The normalised filter: trimmed and in lower case. */
export function normaliseFilter(text: string): string {
  return text.trim().toLowerCase();
}

/** The rows in display order for a filter and the open folders, with their places (see TreeIndex.rows). */
export function treeRows(payload: TreePayload, filter: string, expanded: ReadonlySet<string>, compare: Compare): Array<TreeRow & RowPlace> {
  const index = new TreeIndex(payload, compare);
  return index.rows(filter, expanded).map((row) => ({ id: row.id, node: row.node, ...index.place(row) }));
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
  // One walk up per folder, each stopping at a folder whose chain is known:
  // the cost follows the folders, not folders times their depth.
  const byId = new Map(folders.map((f) => [f.id, f]));
  const known = new Map<string, { path: string; excluded: boolean }>();
  const chainOf = (start: Folder) => {
    const walk: Folder[] = [];
    const seen = new Set<string>();
    let base: { path: string; excluded: boolean } | undefined;
    let at: Folder | undefined = start;
    for (; at && !seen.has(at.id); at = at.parentId === null ? undefined : byId.get(at.parentId)) {
      base = known.get(at.id);
      if (base) break;
      seen.add(at.id);
      walk.push(at);
    }
    // A walk that ran into a loop only says what the start's chain is.
    const loop = at !== undefined && !base;
    for (let i = walk.length - 1; i >= 0; i--) {
      const f = walk[i]!;
      base = { path: base ? `${base.path} / ${f.name}` : f.name, excluded: (base?.excluded ?? false) || f.id === exclude };
      if (!loop) known.set(f.id, base);
    }
    return base!;
  };
  return folders
    .map((f) => ({ f, chain: chainOf(byId.get(f.id)!) }))
    .filter(({ chain }) => !chain.excluded)
    .map(({ f, chain }) => ({ value: f.id, label: chain.path }))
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

// Walks over the folder tree. Every walk up the parents keeps a visited set,
// so a damaged tree with a loop cannot hang the page.
import type { Folder } from "./types.js";

/** The folder and its ancestors, outermost first; stops at a missing parent or a loop. */
export function folderChain(folders: readonly Folder[], id: string | null): Folder[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const chain: Folder[] = [];
  const seen = new Set<string>();
  let at = id === null ? undefined : byId.get(id);
  while (at && !seen.has(at.id)) {
    seen.add(at.id);
    chain.unshift(at);
    at = at.parentId === null ? undefined : byId.get(at.parentId);
  }
  return chain;
}

/** The names of a folder's ancestors and its own, joined by " / ". */
export function folderPath(folders: readonly Folder[], id: string | null): string {
  return folderChain(folders, id).map((f) => f.name).join(" / ");
}

/** True when `id` is `ancestorId` or lies inside it. */
export function isInside(folders: readonly Folder[], id: string | null, ancestorId: string): boolean {
  return folderChain(folders, id).some((f) => f.id === ancestorId);
}

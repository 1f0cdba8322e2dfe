// The answers of the tree commands. Given the revision of the page's copy,
// a command answers with what it changed; otherwise (or when the copy is
// behind) with the whole payload.
import type { TreeChange } from "./tree-index.js";
import type { TreePayload } from "./types.js";

export interface TreeChangeReply {
  /** The revision after the change; the change applies to the one before. */
  revision: number;
  change: TreeChange;
}

export type TreeReply = TreePayload | TreeChangeReply;

export function isChange(reply: TreeReply): reply is TreeChangeReply {
  return "change" in reply;
}

/** Replaces the records with the same id in place and appends the others, as the store does. */
function upsert<T extends { id: string }>(list: T[], items: readonly T[]): void {
  if (items.length === 0) return;
  // A few records (a save, a move) are found by a scan; many (the jump hosts
  // a delete cleared) through one map.
  const at = new Map<string, number>();
  if (items.length > 16) for (let i = list.length - 1; i >= 0; i--) at.set(list[i]!.id, i);
  for (const item of items) {
    const i = items.length > 16 ? at.get(item.id) ?? -1 : list.findIndex((r) => r.id === item.id);
    if (i >= 0) {
      list[i] = item;
    } else {
      at.set(item.id, list.length);
      list.push(item);
    }
  }
}

/**
 * The payload after the change, as a new object (the old one is left as it
 * was), or null when the change is not the next one after this payload.
 */
export function patchPayload(payload: TreePayload, reply: TreeChangeReply): TreePayload | null {
  if (payload.revision === undefined || reply.revision !== payload.revision + 1) return null;
  const { change } = reply;
  const removed = new Set(change.removed);
  const keep = <T extends { id: string }>(list: T[]) => (removed.size > 0 ? list.filter((r) => !removed.has(r.id)) : list.slice());
  const folders = keep(payload.folders);
  const connections = keep(payload.connections);
  upsert(folders, change.folders);
  upsert(connections, change.connections);
  const touched = new Set([...change.removed, ...change.connections.map((c) => c.id)]);
  const savedSecrets = payload.savedSecrets.filter((id) => !touched.has(id));
  savedSecrets.push(...change.savedSecrets);
  return { ...payload, folders, connections, savedSecrets, revision: reply.revision };
}

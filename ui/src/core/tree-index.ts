// The connection tree as an index: the children of every folder, kept in
// name order, and for a filter which folders hold a match below. It is built
// once per payload and patched per change, so a filter key, a toggle or a
// change to one record costs what it touches and the rows it yields, never a
// walk over the whole tree per folder.
import type { Connection, Folder, TreePayload } from "./types.js";

export type TreeNode = { kind: "folder"; folder: Folder } | { kind: "connection"; connection: Connection };

/** One visible row. */
export interface TreeRow {
  readonly id: string;
  readonly node: TreeNode;
}

/** Where a row sits: its level from 0, whether it is open, its place among its shown siblings from 1. */
export interface RowPlace {
  depth: number;
  open: boolean;
  posInSet: number;
  setSize: number;
}

/** What one tree command changed: records added or replaced, ids removed, and which of those ids hold a saved secret now. */
export interface TreeChange {
  folders: Folder[];
  connections: Connection[];
  removed: string[];
  savedSecrets: string[];
}

type Compare = (a: string, b: string) => number;

// The level key of the top; folder ids are UUIDs, never empty.
const TOP = "";

class Entry implements TreeRow {
  /** A folder's level in the rows made last (a connection's is its folder's plus one). */
  depth = 0;
  name = "";
  /** Lower-case name and host, for the filter. */
  lowerName = "";
  lowerHost = "";
  /** The filter generation in which this connection matched, or this folder had a match below. */
  matched = 0;
  parentKey = TOP;
  /** The folder of parentKey as found while the folders were at `parentSeen` (see #parentOf). */
  parent: Entry | undefined = undefined;
  parentSeen = -1;

  constructor(
    readonly id: string,
    public node: TreeNode,
    /** Payload order: equal names keep it. */
    readonly seq: number,
  ) {
    this.#read();
  }

  set(node: TreeNode): void {
    this.node = node;
    this.parentSeen = -1;
    this.#read();
  }

  #read(): void {
    const n = this.node;
    if (n.kind === "folder") {
      this.name = n.folder.name;
      this.parentKey = n.folder.parentId ?? TOP;
    } else {
      this.name = n.connection.name;
      this.lowerName = n.connection.name.toLowerCase();
      this.lowerHost = n.connection.host.toLowerCase();
      this.parentKey = n.connection.folderId ?? TOP;
    }
  }
}

/** The folders and connections whose parent is one folder (or the top). */
class Level {
  folders: Entry[] = [];
  connections: Entry[] = [];
  sorted = false;
}

export class TreeIndex {
  readonly #folders = new Map<string, Entry>();
  readonly #connections = new Map<string, Entry>();
  readonly #levels = new Map<string, Level>();
  readonly #secrets: Set<string>;
  #compare: Compare;
  #seq = 0;
  #generation = 0;
  /** Moves on whenever a folder comes, goes or moves, so parents found before are looked up again. */
  #foldersVersion = 0;
  /** The filter that #matches and the `matched` marks answer, or null when a change made them stale. */
  #matchedFor: string | null = null;
  #matches: Entry[] = [];
  /** What the rows made last were made for, and their levels' shown entries as places asked for them. */
  #made: { filter: string; expanded: ReadonlySet<string>; shown: Map<Level, Entry[]> } = { filter: "", expanded: new Set(), shown: new Map() };

  /** A record whose id came before in the payload is left out: lookups find the first, as the store's do. */
  constructor(payload: TreePayload, compare: Compare) {
    this.#compare = compare;
    this.#secrets = new Set(payload.savedSecrets);
    for (const folder of payload.folders) this.#add(this.#folders, { kind: "folder", folder });
    for (const connection of payload.connections) this.#add(this.#connections, { kind: "connection", connection });
  }

  node(id: string | null): TreeNode | null {
    if (id === null) return null;
    return (this.#folders.get(id) ?? this.#connections.get(id))?.node ?? null;
  }

  hasSecret(id: string): boolean {
    return this.#secrets.has(id);
  }

  /** A new collation (language): every level is sorted again when next shown. */
  setCompare(compare: Compare): void {
    this.#compare = compare;
    for (const level of this.#levels.values()) level.sorted = false;
  }

  /** Applies one change in place of a rebuild. */
  apply(change: TreeChange): void {
    this.#matchedFor = null;
    for (const id of change.removed) {
      for (const map of [this.#folders, this.#connections]) {
        const entry = map.get(id);
        if (!entry) continue;
        this.#detach(entry);
        map.delete(id);
        if (map === this.#folders) this.#foldersVersion++;
      }
    }
    for (const folder of change.folders) this.#upsert(this.#folders, { kind: "folder", folder });
    for (const connection of change.connections) this.#upsert(this.#connections, { kind: "connection", connection });
    for (const id of change.removed) this.#secrets.delete(id);
    for (const c of change.connections) this.#secrets.delete(c.id);
    for (const id of change.savedSecrets) this.#secrets.add(id);
  }

  /**
   * The rows in display order: per level the folders (by name; while
   * filtering only those with a match below, and all open; otherwise open
   * when in `expanded`), each followed by its open level, then the
   * connections (by name; while filtering only the matching ones). Folders
   * that the top does not reach (a missing parent, a loop) are not shown.
   * The cost is the rows yielded and the levels they come from: without a
   * filter a level's connections are copied as they are; a filter scans the
   * connections once, or only the last matches when it narrows them. Where
   * a row sits is asked of `place`, for the rows drawn.
   */
  rows(filter: string, expanded: ReadonlySet<string>): TreeRow[] {
    if (filter !== "") this.#match(filter);
    this.#made = { filter, expanded, shown: new Map() };
    return this.#flatten(TOP, 0);
  }

  /**
   * The rows (made last, without a filter) after the folder at `at` opened
   * or closed as `expanded` now says: its subtree spliced in or out, so the
   * cost is the subtree's rows and one copy of the list.
   */
  toggled(rows: readonly TreeRow[], at: number, expanded: ReadonlySet<string>): TreeRow[] {
    const folder = rows[at] as Entry;
    this.#made = { filter: "", expanded, shown: new Map() };
    const before = rows.slice(0, at + 1);
    if (expanded.has(folder.id)) {
      // Nothing of it shown yet when the next row is no deeper.
      if (at + 1 < rows.length && this.#depthOf(rows[at + 1] as Entry) > folder.depth) return rows.slice();
      return before.concat(this.#flatten(folder.id, folder.depth + 1), rows.slice(at + 1));
    }
    let end = at + 1;
    while (end < rows.length && this.#depthOf(rows[end] as Entry) > folder.depth) end++;
    return before.concat(rows.slice(end));
  }

  /** Where a row of the rows made last sits. */
  place(row: TreeRow): RowPlace {
    const entry = row as Entry;
    const { filter, expanded, shown } = this.#made;
    const level = this.#levels.get(entry.parentKey);
    let siblings = level ? shown.get(level) : undefined;
    if (level && !siblings) {
      siblings = this.#shownOf(level, filter);
      shown.set(level, siblings);
    }
    return {
      depth: this.#depthOf(entry),
      open: entry.node.kind === "folder" && (filter !== "" || expanded.has(entry.id)),
      posInSet: (siblings?.indexOf(entry) ?? 0) + 1,
      setSize: siblings?.length ?? 1,
    };
  }

  /** The row of an id when it is a folder or connection of the tree. */
  row(id: string): TreeRow | undefined {
    return this.#folders.get(id) ?? this.#connections.get(id);
  }

  #depthOf(entry: Entry): number {
    if (entry.node.kind === "folder") return entry.depth;
    const folder = this.#parentOf(entry);
    return folder ? folder.depth + 1 : 0;
  }

  #shownOf(level: Level, filter: string): Entry[] {
    this.#sort(level);
    const all = level.folders.concat(level.connections);
    if (filter === "") return all;
    const generation = this.#generation;
    return all.filter((e) => e.matched === generation);
  }

  // The rows of one level and everything open below it, from `depth`, for
  // the filter and open folders of #made. Only folders are looked into
  // (their depth noted); connections are copied.
  #flatten(key: string, depth: number): Entry[] {
    const { filter, expanded } = this.#made;
    const generation = this.#generation;
    const out: Entry[] = [];
    const stack: Array<{ level: Level; at: number; depth: number }> = [];
    const enter = (k: string, d: number) => {
      const level = this.#levels.get(k);
      if (!level) return;
      this.#sort(level);
      stack.push({ level, at: 0, depth: d });
    };
    enter(key, depth);
    while (stack.length > 0) {
      const frame = stack[stack.length - 1]!;
      const { folders, connections } = frame.level;
      if (frame.at < folders.length) {
        const folder = folders[frame.at++]!;
        if (filter !== "" && folder.matched !== generation) continue;
        folder.depth = frame.depth;
        out.push(folder);
        if (filter !== "" || expanded.has(folder.id)) enter(folder.id, frame.depth + 1);
        continue;
      }
      stack.pop();
      if (filter === "") {
        for (let i = 0; i < connections.length; i++) out.push(connections[i]!);
      } else {
        for (let i = 0; i < connections.length; i++) if (connections[i]!.matched === generation) out.push(connections[i]!);
      }
    }
    return out;
  }

  #parentOf(entry: Entry): Entry | undefined {
    if (entry.parentSeen !== this.#foldersVersion) {
      entry.parent = this.#folders.get(entry.parentKey);
      entry.parentSeen = this.#foldersVersion;
    }
    return entry.parent;
  }

  #add(map: Map<string, Entry>, node: TreeNode): void {
    const id = node.kind === "folder" ? node.folder.id : node.connection.id;
    if (map.has(id)) return;
    const entry = new Entry(id, node, ++this.#seq);
    map.set(id, entry);
    if (node.kind === "folder") this.#foldersVersion++;
    this.#attach(entry);
  }

  #upsert(map: Map<string, Entry>, node: TreeNode): void {
    const id = node.kind === "folder" ? node.folder.id : node.connection.id;
    const entry = map.get(id);
    if (!entry) return this.#add(map, node);
    this.#detach(entry);
    entry.set(node);
    if (node.kind === "folder") this.#foldersVersion++;
    this.#attach(entry);
  }

  #order = (a: Entry, b: Entry): number => this.#compare(a.name, b.name) || a.seq - b.seq;

  #sort(level: Level): void {
    if (level.sorted) return;
    level.folders.sort(this.#order);
    level.connections.sort(this.#order);
    level.sorted = true;
  }

  #attach(entry: Entry): void {
    let level = this.#levels.get(entry.parentKey);
    if (!level) {
      level = new Level();
      this.#levels.set(entry.parentKey, level);
    }
    const list = entry.node.kind === "folder" ? level.folders : level.connections;
    if (!level.sorted) {
      list.push(entry);
      return;
    }
    let low = 0;
    let high = list.length;
    while (low < high) {
      const mid = (low + high) >>> 1;
      if (this.#order(list[mid]!, entry) < 0) low = mid + 1;
      else high = mid;
    }
    list.splice(low, 0, entry);
  }

  #detach(entry: Entry): void {
    const level = this.#levels.get(entry.parentKey);
    if (!level) return;
    const list = entry.node.kind === "folder" ? level.folders : level.connections;
    const at = list.indexOf(entry);
    if (at >= 0) list.splice(at, 1);
    if (level.folders.length === 0 && level.connections.length === 0) this.#levels.delete(entry.parentKey);
  }

  // Marks the matching connections and every folder above them. A filter
  // that contains the last one can only match among its matches.
  #match(filter: string): void {
    if (this.#matchedFor === filter) return;
    const last = this.#matchedFor;
    const from: Iterable<Entry> = last !== null && last !== "" && filter.includes(last) ? this.#matches : this.#connections.values();
    const generation = ++this.#generation;
    const found: Entry[] = [];
    for (const c of from) {
      if (c.lowerName.includes(filter) || c.lowerHost.includes(filter)) {
        c.matched = generation;
        found.push(c);
      }
    }
    for (const c of found) {
      for (let f = this.#parentOf(c); f && f.matched !== generation; f = this.#parentOf(f)) f.matched = generation;
    }
    this.#matches = found;
    this.#matchedFor = filter;
  }
}

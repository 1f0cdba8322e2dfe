// The connection tree as an index: the children of every folder, kept in
// name order, and for a filter which folders hold a match below. It is built
// once per payload and patched per change, so a filter key, a toggle or a
// change to one record costs what it touches and the rows it yields, never a
// walk over the whole tree per folder.
import type { Connection, Folder, TreePayload } from "./types.js";

export type TreeNode = { kind: "folder"; folder: Folder } | { kind: "connection"; connection: Connection };

/** One visible row: its node and where it sits (level from 0, place among its shown siblings from 1). */
export interface TreeRow {
  readonly id: string;
  readonly node: TreeNode;
  readonly depth: number;
  readonly open: boolean;
  readonly posInSet: number;
  readonly setSize: number;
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
  depth = 0;
  open = false;
  posInSet = 0;
  setSize = 0;
  name = "";
  lowerName = "";
  lowerHost = "";
  /** The filter generation in which this connection matched, or this folder had a match below. */
  matched = 0;
  parentKey = TOP;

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
  /** The filter that #matches and the `matched` marks answer, or null when a change made them stale. */
  #matchedFor: string | null = null;
  #matches: Entry[] = [];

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
   * The cost is the rows yielded and the levels they come from; a filter
   * scans the connections once, or only the last matches when it narrows them.
   */
  rows(filter: string, expanded: ReadonlySet<string>): TreeRow[] {
    if (filter !== "") this.#match(filter);
    const generation = this.#generation;
    const out: Entry[] = [];
    const stack: Array<{ items: Entry[]; at: number }> = [];
    const enter = (key: string, depth: number) => {
      const level = this.#levels.get(key);
      if (!level) return;
      this.#sort(level);
      const items = filter === ""
        ? level.folders.concat(level.connections)
        : [...level.folders.filter((f) => f.matched === generation), ...level.connections.filter((c) => c.matched === generation)];
      for (let i = 0; i < items.length; i++) {
        const entry = items[i]!;
        entry.depth = depth;
        entry.posInSet = i + 1;
        entry.setSize = items.length;
      }
      if (items.length > 0) stack.push({ items, at: 0 });
    };
    enter(TOP, 0);
    while (stack.length > 0) {
      const top = stack[stack.length - 1]!;
      if (top.at === top.items.length) {
        stack.pop();
        continue;
      }
      const entry = top.items[top.at++]!;
      out.push(entry);
      entry.open = entry.node.kind === "folder" && (filter !== "" || expanded.has(entry.id));
      if (entry.open) enter(entry.id, entry.depth + 1);
    }
    return out;
  }

  #add(map: Map<string, Entry>, node: TreeNode): void {
    const id = node.kind === "folder" ? node.folder.id : node.connection.id;
    if (map.has(id)) return;
    const entry = new Entry(id, node, ++this.#seq);
    map.set(id, entry);
    this.#attach(entry);
  }

  #upsert(map: Map<string, Entry>, node: TreeNode): void {
    const id = node.kind === "folder" ? node.folder.id : node.connection.id;
    const entry = map.get(id);
    if (!entry) return this.#add(map, node);
    this.#detach(entry);
    entry.set(node);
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
      for (let f = this.#folders.get(c.parentKey); f && f.matched !== generation; f = this.#folders.get(f.parentKey)) f.matched = generation;
    }
    this.#matches = found;
    this.#matchedFor = filter;
  }
}

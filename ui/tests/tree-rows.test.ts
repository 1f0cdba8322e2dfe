import assert from "node:assert/strict";
import { test } from "node:test";
import { folderChain, folderPath } from "../src/core/tree.js";
import { patchPayload } from "../src/core/tree-change.js";
import { TreeIndex, type TreeChange, type TreeRow } from "../src/core/tree-index.js";
import { defaultFolderOf, findNode, folderChoices, moveCommand, newUuid, parseDrop, readExpanded, treeRows } from "../src/core/tree-rows.js";
import type { Connection, Folder, TreePayload } from "../src/core/types.js";

const compare = new Intl.Collator("en-US").compare;
const folder = (id: string, name: string, parentId: string | null = null): Folder => ({ id, name, parentId });
const conn = (id: string, name: string, folderId: string | null, host = `${name}.lan`): Connection => ({
  id, name, folderId, host, protocol: "ssh", port: 22, username: "u", sshAuth: { kind: "password" },
  rdp: { width: 1280, height: 800, domain: null }, jumpHostId: null, tunnels: [],
  serial: { baudRate: 9600, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" },
});

// a/b/c holds "deep"; "zeta" and "Alpha" folders at the top; "top" connection at the top.
const payload: TreePayload = {
  folders: [folder("a", "zeta"), folder("b", "inner", "a"), folder("c", "core", "b"), folder("d", "Alpha"), folder("e", "empty", "d")],
  connections: [conn("1", "deep", "c", "10.9.8.7"), conn("2", "top", null, "Gateway.example"), conn("3", "beta", "d"), conn("4", "Able", "d")],
  savedSecrets: [],
  vaultKeys: [],
  vault: { status: "missing", keystoreError: null },
};

const show = (filter: string, expanded: string[]) =>
  treeRows(payload, filter, new Set(expanded), compare).map((r) => `${"  ".repeat(r.depth)}${r.node.kind === "folder" ? (r.open ? "-" : "+") : "·"}${r.node.kind === "folder" ? r.node.folder.name : r.node.connection.name}`);

test("tree rows: order, open state and filter", async (t) => {
  const rows: Array<[string, string, string[], string[]]> = [
    ["all closed: folders first, sorted, then connections", "", [], ["+Alpha", "+zeta", "·top"]],
    ["an open folder shows its sub-folders before its connections", "", ["d"], ["-Alpha", "  +empty", "  ·Able", "  ·beta", "+zeta", "·top"]],
    ["a deep match opens every folder on its way, whatever is stored", "deep", [], ["-zeta", "  -inner", "    -core", "      ·deep"]],
    ["the host is matched as well", "10.9.8", ["d"], ["-zeta", "  -inner", "    -core", "      ·deep"]],
    ["the match ignores case (filter is stored lower case)", "gateway", [], ["·top"]],
    ["folder names themselves are not matched", "alpha", [], []],
    ["an open folder whose parent is closed stays hidden", "", ["b"], ["+Alpha", "+zeta", "·top"]],
  ];
  for (const [name, filter, expanded, want] of rows) await t.test(name, () => assert.deepEqual(show(filter, expanded), want));
});

test("tree rows: a loop in the folders ends", () => {
  const loop: TreePayload = { ...payload, folders: [folder("x", "x", "y"), folder("y", "y", "x")], connections: [conn("1", "n", "x")] };
  assert.deepEqual(treeRows(loop, "n", new Set(), compare), []);
});

test("drops", async (t) => {
  const rows: Array<[string, string, string | null, ReturnType<typeof parseDrop>]> = [
    ["a connection on a folder", "connection:1", "a", { kind: "connection", id: "1" }],
    ["a folder to the top", "folder:b", null, { kind: "folder", id: "b" }],
    ["a folder on its own row", "folder:a", "a", null],
    ["no id", "connection:", "a", null],
    ["an unknown kind", "file:1", "a", null],
    ["no separator", "hello", null, null],
  ];
  for (const [name, text, target, want] of rows) await t.test(name, () => assert.deepEqual(parseDrop(text, target), want));
});

test("moves: only a changed place is saved", () => {
  assert.equal(moveCommand(payload, "connection", "3", "d"), null, "already in that folder");
  assert.equal(moveCommand(payload, "folder", "b", "a"), null, "already inside");
  assert.equal(moveCommand(payload, "connection", "nope", "a"), null);
  const c = moveCommand(payload, "connection", "2", "d");
  assert.equal(c?.command, "tree_save_connection");
  assert.equal(c?.command === "tree_save_connection" && c.connection.folderId, "d");
  const f = moveCommand(payload, "folder", "c", null);
  assert.deepEqual(f, { command: "tree_save_folder", folder: { id: "c", name: "core", parentId: null } });
});

test("folder choices: paths sorted, the excluded subtree left out", () => {
  assert.deepEqual(folderChoices(payload.folders, null, compare).map((c) => c.label), ["Alpha", "Alpha / empty", "zeta", "zeta / inner", "zeta / inner / core"]);
  assert.deepEqual(folderChoices(payload.folders, "b", compare).map((c) => c.value), ["d", "e", "a"]);
});

test("default folder of a new item", () => {
  assert.equal(defaultFolderOf(null), null);
  assert.equal(defaultFolderOf(findNode(payload, "b")), "b");
  assert.equal(defaultFolderOf(findNode(payload, "1")), "c");
  assert.equal(defaultFolderOf(findNode(payload, "2")), null);
});

test("stored open folders", async (t) => {
  const rows: Array<[string | null, string[]]> = [[null, []], ["not json", []], ['{"a":1}', []], ['["a", 3, "b"]', ["a", "b"]]];
  for (const [text, want] of rows) await t.test(String(text), () => assert.deepEqual([...readExpanded(text)], want));
});

test("new ids are version 4 UUIDs", () => {
  assert.match(newUuid(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(newUuid(), newUuid());
});

// The rows as the tree first drew them, straight from the definition: per
// level the sorted folders (while filtering only those with a match below,
// and open), each followed by its open level, then the matching connections.
// Quadratic, and the measure of the index on random trees.
function referenceRows(p: TreePayload, filter: string, expanded: ReadonlySet<string>, cmp: (a: string, b: string) => number) {
  const matches = (c: Connection) => filter === "" || c.name.toLowerCase().includes(filter) || c.host.toLowerCase().includes(filter);
  const hasMatch = (id: string, seen = new Set<string>()): boolean => {
    if (seen.has(id)) return false;
    seen.add(id);
    return p.connections.some((c) => c.folderId === id && matches(c)) || p.folders.some((f) => f.parentId === id && hasMatch(f.id, seen));
  };
  const byName = <T extends { name: string }>(list: T[]) => [...list].sort((a, b) => cmp(a.name, b.name));
  const rows: Array<{ id: string; depth: number; open: boolean }> = [];
  const level = (parent: string | null, depth: number) => {
    for (const f of byName(p.folders.filter((x) => x.parentId === parent))) {
      if (filter !== "" && !hasMatch(f.id)) continue;
      const open = filter !== "" || expanded.has(f.id);
      rows.push({ id: f.id, depth, open });
      if (open) level(f.id, depth + 1);
    }
    for (const c of byName(p.connections.filter((x) => x.folderId === parent && matches(x)))) rows.push({ id: c.id, depth, open: false });
  };
  level(null, 0);
  // Place among the shown siblings: the rows of the same depth up to the next shallower row.
  return rows.map((row, i) => {
    let first = i;
    while (first > 0 && rows[first - 1]!.depth >= row.depth) first--;
    let end = i + 1;
    while (end < rows.length && rows[end]!.depth >= row.depth) end++;
    const siblings = rows.slice(first, end).filter((r) => r.depth === row.depth);
    return `${row.id}@${row.depth}${row.open ? "+" : ""} ${siblings.indexOf(row) + 1}/${siblings.length}`;
  });
}
const described = (index: TreeIndex, rows: readonly TreeRow[]) => rows.map((r) => {
  const p = index.place(r);
  return `${r.id}@${p.depth}${p.open ? "+" : ""} ${p.posInSet}/${p.setSize}`;
});

/** A small seeded generator, so a failing tree can be made again. */
function random(seed: number) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let x = Math.imul(s ^ (s >>> 15), 1 | s);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n: number) => Math.floor(next() * n);
  return { next, int, pick: <T>(list: readonly T[]): T => list[int(list.length)]! };
}
// Few names, so equal names (kept in payload order) and case and accents meet.
const NAMES = ["web", "Web", "wéb", "db-10", "db-9", "alpha", "Alpha", "zeta", "b", "B", "ßeta", "web-01"];
const HOSTS = ["10.0.0.1", "web.lan", "DB.example", "bastion", "x"];
const FILTERS = ["", "w", "we", "web", "b", "10", "db-", "é", "zz"];

function randomTree(seed: number): TreePayload {
  const r = random(seed);
  const folders: Folder[] = [];
  const count = r.int(25);
  for (let i = 0; i < count; i++) {
    const roll = r.next();
    // Mostly a parent made before; some at the top, some missing, some later (loops).
    const parentId = roll < 0.25 || i === 0 ? null : roll < 0.85 ? `f${r.int(i)}` : roll < 0.92 ? "f-missing" : `f${r.int(count)}`;
    folders.push(folder(`f${i}`, r.pick(NAMES), parentId));
  }
  const connections = Array.from({ length: r.int(60) }, (_, i) => {
    const roll = r.next();
    const folderId = roll < 0.2 || folders.length === 0 ? null : roll < 0.95 ? r.pick(folders).id : "f-missing";
    return conn(`c${i}`, r.pick(NAMES), folderId, r.pick(HOSTS));
  });
  const savedSecrets = connections.filter(() => r.next() < 0.3).map((c) => c.id);
  return { ...payload, folders, connections, savedSecrets, revision: 1 };
}
const randomOpen = (p: TreePayload, r: ReturnType<typeof random>) => new Set(p.folders.filter(() => r.next() < 0.6).map((f) => f.id));

test("tree index: rows equal the reference on random trees, for every filter and open state", () => {
  for (let seed = 1; seed <= 150; seed++) {
    const p = randomTree(seed);
    const r = random(seed * 7);
    const index = new TreeIndex(p, compare);
    // One index answers filters in any order (a filter that narrows the last
    // one searches only its matches) and open states in between.
    for (const filter of [...FILTERS, ...FILTERS.slice().reverse(), "w", "we", "web", "we", "w"]) {
      const open = randomOpen(p, r);
      assert.deepEqual(described(index, index.rows(filter, open)), referenceRows(p, filter, open, compare), `seed ${seed}, filter "${filter}"`);
    }
  }
});

test("tree index: a folder toggled splices its rows in or out as a fresh walk would show them", () => {
  for (let seed = 1; seed <= 80; seed++) {
    const p = randomTree(seed);
    const r = random(seed * 5);
    const index = new TreeIndex(p, compare);
    const open = randomOpen(p, r);
    let rows = index.rows("", open);
    for (let step = 0; step < 20; step++) {
      const folders = rows.map((row, at) => ({ row, at })).filter(({ row }) => row.node.kind === "folder");
      if (folders.length === 0) break;
      const { row, at } = r.pick(folders);
      if (open.has(row.id)) open.delete(row.id);
      else open.add(row.id);
      rows = index.toggled(rows, at, open);
      assert.deepEqual(described(index, rows), referenceRows(p, "", open, compare), `seed ${seed}, step ${step}`);
    }
  }
});

test("tree index: a new collation sorts every level again", () => {
  const reverse = (a: string, b: string) => compare(b, a);
  const p = randomTree(11);
  const open = new Set(p.folders.map((f) => f.id));
  const index = new TreeIndex(p, compare);
  index.rows("", open);
  index.setCompare(reverse);
  assert.deepEqual(described(index, index.rows("", open)), referenceRows(p, "", open, reverse));
});

// A change as the back end makes one: a saved record (new, renamed or moved),
// or a removal of a connection or of a folder with all below it, together
// with which of the touched connections keep a saved secret.
function randomChange(p: TreePayload, r: ReturnType<typeof random>, n: number): TreeChange {
  const none: TreeChange = { folders: [], connections: [], removed: [], savedSecrets: [] };
  const roll = r.next();
  const secret = (id: string) => (r.next() < 0.5 ? [id] : []);
  const someFolder = () => (p.folders.length === 0 || r.next() < 0.2 ? null : r.pick(p.folders).id);
  if (roll < 0.35 && p.connections.length > 0) {
    const c = r.pick(p.connections);
    const changed = { ...c, name: r.next() < 0.6 ? r.pick(NAMES) : c.name, folderId: r.next() < 0.5 ? someFolder() : c.folderId, host: r.pick(HOSTS) };
    return { ...none, connections: [changed], savedSecrets: secret(c.id) };
  }
  if (roll < 0.5) {
    const c = conn(`n${n}`, r.pick(NAMES), someFolder(), r.pick(HOSTS));
    return { ...none, connections: [c], savedSecrets: secret(c.id) };
  }
  if (roll < 0.7 && p.folders.length > 0) {
    const f = r.pick(p.folders);
    // A move under itself or below would be refused by the store; the index takes whatever comes.
    return { ...none, folders: [{ ...f, name: r.next() < 0.6 ? r.pick(NAMES) : f.name, parentId: r.next() < 0.5 ? someFolder() : f.parentId }] };
  }
  if (roll < 0.75) return { ...none, folders: [folder(`g${n}`, r.pick(NAMES), someFolder())] };
  // The index takes whatever comes: the missing parent arriving (its orphans
  // shown under it), or a folder going without what lies below it.
  if (roll < 0.78 && !p.folders.some((f) => f.id === "f-missing")) return { ...none, folders: [folder("f-missing", r.pick(NAMES), someFolder())] };
  if (roll < 0.81 && p.folders.length > 0) return { ...none, removed: [r.pick(p.folders).id] };
  if (roll < 0.9 && p.connections.length > 0) return { ...none, removed: [r.pick(p.connections).id] };
  if (p.folders.length === 0) return none;
  const below = new Set([r.pick(p.folders).id]);
  for (let grew = true; grew;) {
    grew = false;
    for (const f of p.folders) if (f.parentId !== null && below.has(f.parentId) && !below.has(f.id)) grew = below.add(f.id) !== null;
  }
  const gone = p.connections.filter((c) => c.folderId !== null && below.has(c.folderId)).map((c) => c.id);
  return { ...none, removed: [...below, ...gone] };
}

test("tree index: changes applied one by one give the rows of the changed tree", () => {
  for (let seed = 1; seed <= 60; seed++) {
    const r = random(seed * 13);
    let p = randomTree(seed);
    const index = new TreeIndex(p, compare);
    let open = randomOpen(p, r);
    for (let step = 0; step < 25; step++) {
      // Rows asked between changes, so the changes meet sorted levels and stale matches.
      const filter = r.pick(FILTERS);
      index.rows(filter, open);
      const change = randomChange(p, r, step);
      const next = patchPayload(p, { revision: p.revision! + 1, change });
      assert.ok(next, "the next revision applies");
      p = next;
      index.apply(change);
      if (r.next() < 0.3) open = randomOpen(p, r);
      const where = `seed ${seed}, step ${step}, filter "${filter}"`;
      assert.deepEqual(described(index, index.rows(filter, open)), referenceRows(p, filter, open, compare), where);
      assert.deepEqual(described(index, index.rows("", open)), referenceRows(p, "", open, compare), where);
      for (const c of p.connections) assert.equal(index.hasSecret(c.id), p.savedSecrets.includes(c.id), where);
    }
  }
});

test("a change patches the payload as the store changes its tree", async (t) => {
  const base: TreePayload = { ...payload, savedSecrets: ["1", "3"], revision: 7 };
  const change = (c: Partial<TreeChange>, revision = 8) => patchPayload(base, { revision, change: { folders: [], connections: [], removed: [], savedSecrets: [], ...c } });
  const ids = (p: TreePayload | null) => p && [p.folders.map((f) => f.id).join(""), p.connections.map((c) => `${c.id}:${c.name}`).join(" "), p.savedSecrets.join(""), p.revision];
  const rows: Array<[string, TreePayload | null, unknown]> = [
    ["a saved record replaces its own in place", change({ connections: [conn("2", "renamed", "a")] }), ["abcde", "1:deep 2:renamed 3:beta 4:Able", "13", 8]],
    ["a new record goes last", change({ folders: [folder("f", "new")], connections: [conn("5", "new", "f")], savedSecrets: ["5"] }), ["abcdef", "1:deep 2:top 3:beta 4:Able 5:new", "135", 8]],
    ["removed ids go, with their saved secrets", change({ removed: ["b", "c", "1"] }), ["ade", "2:top 3:beta 4:Able", "3", 8]],
    ["a touched connection keeps a secret only when the change says so", change({ connections: [conn("3", "beta", "d")] }), ["abcde", "1:deep 2:top 3:beta 4:Able", "1", 8]],
    ["a change that does not follow the payload is refused", change({ removed: ["1"] }, 9), null],
    ["as is one that is older", change({ removed: ["1"] }, 7), null],
  ];
  for (const [name, got, want] of rows) await t.test(name, () => assert.deepEqual(ids(got), want));
  assert.equal(patchPayload({ ...base, revision: undefined }, { revision: 1, change: { folders: [], connections: [], removed: [], savedSecrets: [] } }), null, "a payload without revision takes no change");
  assert.deepEqual(base.connections.map((c) => c.name), ["deep", "top", "beta", "Able"], "the old payload stays as it was");
});

// The folder-choice list as first written: each folder's chain walked from scratch.
function referenceChoices(folders: readonly Folder[], exclude: string | null) {
  return folders
    .filter((f) => exclude === null || !folderChain(folders, f.id).some((a) => a.id === exclude))
    .map((f) => ({ value: f.id, label: folderPath(folders, f.id) }))
    .sort((a, b) => compare(a.label, b.label));
}

test("folder choices equal the walk from scratch on random trees, loops included", () => {
  for (let seed = 1; seed <= 100; seed++) {
    const { folders } = randomTree(seed);
    for (const exclude of [null, ...folders.slice(0, 3).map((f) => f.id)]) {
      assert.deepEqual(folderChoices(folders, exclude, compare), referenceChoices(folders, exclude), `seed ${seed}, exclude ${exclude}`);
    }
  }
});

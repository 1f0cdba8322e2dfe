import assert from "node:assert/strict";
import { test } from "node:test";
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
  treeRows(payload, filter, new Set(expanded), compare).map((r) => `${"  ".repeat(r.depth)}${r.kind === "folder" ? (r.open ? "-" : "+") : "·"}${r.kind === "folder" ? r.folder.name : r.connection.name}`);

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

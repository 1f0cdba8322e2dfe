import assert from "node:assert/strict";
import { test } from "node:test";
import { formatBytes, formatDateTime, formatMode, parentPath, serialSummary, singleQuote, DEFAULT_SERIAL, EMPTY_TREE } from "../src/core/format.js";
import { initLanguage } from "../src/core/i18n.js";
import { folderPath, isInside } from "../src/core/tree.js";
import { placeMenu } from "../src/menu.js";
import { clampSidebarWidth } from "../src/views/sidebar.js";

test("formatBytes", async (t) => {
  const rows: Array<[number, string, string]> = [
    [0, "en-US", "0 B"],
    [512, "en-US", "512 B"],
    [1023, "en-US", "1023 B"],
    [1024, "en-US", "1 KB"],
    [1536, "en-US", "1.5 KB"],
    [10240, "en-US", "10 KB"],
    [12 * 1024 * 1024 + 300_000, "en-US", "12 MB"],
    [5 * 1024 ** 3, "en-US", "5 GB"],
    [3 * 1024 ** 5, "en-US", "3,072 TB"],
    [1536, "pt-BR", "1,5 KB"],
  ];
  for (const [count, locale, want] of rows) {
    await t.test(`${count} in ${locale}`, () => assert.equal(formatBytes(count, locale).replace(/\u00a0/g, " "), want));
  }
});

test("formatDateTime: no value gives the empty text", () => {
  assert.equal(formatDateTime(0), "");
  assert.equal(formatDateTime(null), "");
  assert.match(formatDateTime(1_700_000_000, "en-US"), /\d/);
});

test("formatMode", async (t) => {
  const rows: Array<[number | null, string]> = [
    [0o755, "rwxr-xr-x"],
    [0o644, "rw-r--r--"],
    [0o000, "---------"],
    [0o100777, "rwxrwxrwx"],
    [null, ""],
  ];
  for (const [bits, want] of rows) await t.test(String(bits), () => assert.equal(formatMode(bits), want));
});

test("parentPath", async (t) => {
  const rows: Array<[string, string]> = [["/", "/"], ["/a", "/"], ["/a/b", "/a"], ["/a/b/", "/a"], ["a", "/"], ["/a/b/c", "/a/b"]];
  for (const [path, want] of rows) await t.test(path, () => assert.equal(parentPath(path), want));
});

test("singleQuote", async (t) => {
  const rows: Array<[string, string]> = [["it's", "'it'\\''s'"], ["", "''"], ["a b $x", "'a b $x'"], ["''", "''\\'''\\'''"]];
  for (const [text, want] of rows) await t.test(text, () => assert.equal(singleQuote(text), want));
});

test("serial defaults and summary", () => {
  assert.equal(serialSummary(DEFAULT_SERIAL), "9600 8N1");
  assert.equal(serialSummary({ ...DEFAULT_SERIAL, baudRate: 115200, parity: "even", stopBits: 2, dataBits: 7 }), "115200 7E2");
});

test("the empty payload", () => {
  initLanguage("en");
  assert.deepEqual(EMPTY_TREE, {
    folders: [], connections: [], savedSecrets: [], vaultKeys: [], vault: { status: "missing", keystoreError: null },
  });
});

test("a context menu stays 4 px inside the window", async (t) => {
  const rows: Array<[string, [number, number], [number, number]]> = [
    ["room enough", [100, 100], [100, 100]],
    ["bottom-right corner moves up and left", [1000, 700], [1024 - 200 - 4, 768 - 120 - 4]],
    ["right edge only", [900, 10], [820, 10]],
  ];
  for (const [name, [x, y], want] of rows) {
    await t.test(name, () => assert.deepEqual(placeMenu(x, y, 200, 120, 1024, 768), want));
  }
});

test("sidebar width", async (t) => {
  const rows: Array<[number, number, number]> = [[1000, 1200, 720], [50, 1200, 200], [280, 1200, 280], [300.5, 1200, 300.5]];
  for (const [wanted, win, want] of rows) {
    await t.test(`${wanted} in ${win}`, () => assert.equal(clampSidebarWidth(wanted, win), want));
  }
});

test("folder paths and a tree with a loop", async (t) => {
  const folders = [
    { id: "a", parentId: null, name: "Work" },
    { id: "b", parentId: "a", name: "DB" },
    { id: "c", parentId: "b", name: "Replicas" },
    { id: "x", parentId: "y", name: "X" },
    { id: "y", parentId: "x", name: "Y" },
    { id: "o", parentId: "gone", name: "Orphan" },
  ];
  const rows: Array<[string, string | null, string]> = [
    ["top level", "a", "Work"],
    ["nested", "c", "Work / DB / Replicas"],
    ["a loop ends", "x", "Y / X"],
    ["a missing parent ends", "o", "Orphan"],
    ["no folder", null, ""],
    ["unknown id", "zz", ""],
  ];
  for (const [name, id, want] of rows) await t.test(name, () => assert.equal(folderPath(folders, id), want));
  assert.equal(isInside(folders, "c", "a"), true);
  assert.equal(isInside(folders, "a", "c"), false);
  assert.equal(isInside(folders, "x", "y"), true);
});

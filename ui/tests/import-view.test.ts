import assert from "node:assert/strict";
import { test } from "node:test";
import { initialSelection, newRootFolder, selectAllState, type PreviewItem } from "../src/core/import-view.js";

test("select-all states", async (t) => {
  const rows: Array<[string, number, number, ReturnType<typeof selectAllState>]> = [
    ["no items", 0, 0, { checked: false, indeterminate: false, disabled: true }],
    ["none of three", 3, 0, { checked: false, indeterminate: false, disabled: false }],
    ["two of three", 3, 2, { checked: false, indeterminate: true, disabled: false }],
    ["all three", 3, 3, { checked: true, indeterminate: false, disabled: false }],
  ];
  for (const [name, total, selected, want] of rows) await t.test(name, () => assert.deepEqual(selectAllState(total, selected), want));
});

test("duplicates start unselected", () => {
  const item = (duplicate: boolean) => ({ duplicate }) as PreviewItem;
  assert.deepEqual([...initialSelection([item(false), item(true), item(false)])], [0, 2]);
  assert.deepEqual([...initialSelection([item(true), item(true)])], []);
});

test("the new root folder is the new one, not only the one with the name", () => {
  const folders = [{ id: "old", parentId: null, name: "Imported" }, { id: "sub", parentId: "new", name: "Imported" }, { id: "new", parentId: null, name: "Imported" }];
  assert.equal(newRootFolder(new Set(["old"]), folders, "Imported")?.id, "new");
  assert.equal(newRootFolder(new Set(["old", "sub", "new"]), folders, "Imported"), null);
});

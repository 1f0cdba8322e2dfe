import assert from "node:assert/strict";
import { test } from "node:test";
import { TabList } from "../src/core/tab-list.js";

const listOf = (...names: string[]) => {
  const list = new TabList<string>();
  for (const name of names) list.add(name);
  return list;
};

test("closing tabs: which one becomes active", () => {
  // [name, tabs, active before, closed, what remove answers, active after]
  const rows: Array<[string, string[], string, string, string | null | undefined, string | null]> = [
    ["the active middle of three: the former third", ["a", "b", "c"], "b", "b", "c", "c"],
    ["the active last: the new last", ["a", "b", "c"], "c", "c", "b", "b"],
    ["an inactive tab: no change", ["a", "b", "c"], "a", "b", undefined, "a"],
    ["the only tab: none", ["a"], "a", "a", null, null],
    ["a tab that is not listed", ["a"], "a", "zz", undefined, "a"],
  ];
  for (const [name, tabs, active, closed, answer, after] of rows) {
    const list = listOf(...tabs);
    list.activate(active);
    assert.equal(list.remove(closed), answer, name);
    assert.equal(list.active, after, name);
    assert.deepEqual(list.items, tabs.filter((tab) => tab !== closed), name);
  }
});

test("adding activates the new tab; others keep order", () => {
  const list = listOf("a", "b");
  assert.equal(list.active, "b");
  assert.equal(list.activate("x"), false);
  assert.deepEqual(list.others("a"), ["b"]);
  list.add("c");
  assert.deepEqual([list.items, list.active], [["a", "b", "c"], "c"]);
});

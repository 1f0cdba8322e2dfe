// The arithmetic of a list drawn windowed: which rows are drawn for a
// scroll position, where to scroll to show a row, where the keys move.
import assert from "node:assert/strict";
import { test } from "node:test";
import { keyTarget, pageRows, rowSpan, scrollToShow, type RowView } from "../src/core/row-window.js";

// 100,000 rows of 26 px starting 6 px down, in a view of 260 px (ten rows).
const view = (scrollTop: number, over: Partial<RowView> = {}): RowView => ({ count: 100_000, rowPx: 26, offsetPx: 6, scrollTop, viewPx: 260, ...over });

test("the rows drawn: those in view and the margin, never past the list", async (t) => {
  const rows: Array<[string, RowView, number, [number, number]]> = [
    ["at the top", view(0), 5, [0, 15]],
    ["the offset hides no row at the top", view(6), 0, [0, 10]],
    ["a row half in view is drawn", view(6 + 13), 0, [0, 11]],
    ["in the middle", view(6 + 26 * 5000), 5, [4995, 5015]],
    ["scrolled to the end", view(6 + 26 * 100_000 + 8 - 260), 5, [99_985, 100_000]],
    ["past the end (a shorter list replaced a longer one)", view(26 * 200_000), 5, [100_000, 100_000]],
    ["a hidden view draws the margin", view(0, { viewPx: 0 }), 24, [0, 24]],
    ["a short list is drawn whole", view(0, { count: 3 }), 24, [0, 3]],
    ["an empty list draws nothing", view(0, { count: 0 }), 24, [0, 0]],
    ["rows of no height draw nothing", view(0, { rowPx: 0 }), 24, [0, 0]],
  ];
  for (const [name, v, margin, [first, end]] of rows) {
    await t.test(name, () => assert.deepEqual(rowSpan(v, margin), { first, end }));
  }
});

test("scrolling a row into view moves as little as can be", async (t) => {
  const rows: Array<[string, number, number, number]> = [
    ["a row in view stays", 1000, 41, 1000],
    ["a row above comes to the top", 1000, 10, 6 + 260],
    ["a row below comes to the bottom", 0, 20, 6 + 21 * 26 - 260],
    ["a row cut at the bottom is shown whole", 0, 9, 6 + 10 * 26 - 260],
    ["the first row shows the list's top edge too", 500, 0, 0],
    ["the last row", 0, 99_999, 6 + 100_000 * 26 - 260],
  ];
  for (const [name, scrollTop, index, want] of rows) {
    await t.test(name, () => assert.equal(scrollToShow(view(scrollTop), index), want));
  }
});

test("where the keys move the selection", async (t) => {
  const page = pageRows({ rowPx: 26, viewPx: 260 });
  assert.equal(page, 9);
  assert.equal(pageRows({ rowPx: 26, viewPx: 0 }), 1);
  const rows: Array<[string, number, number, number | null]> = [
    ["ArrowDown", -1, 50, 0],
    ["ArrowUp", -1, 50, 0],
    ["ArrowDown", 49, 50, 49],
    ["ArrowUp", 0, 50, 0],
    ["ArrowDown", 3, 50, 4],
    ["PageDown", 3, 50, 12],
    ["PageDown", 45, 50, 49],
    ["PageUp", 5, 50, 0],
    ["PageUp", 30, 50, 21],
    ["Home", 30, 50, 0],
    ["End", -1, 50, 49],
    ["End", 3, 0, null],
    ["Enter", 3, 50, null],
  ];
  for (const [key, at, count, want] of rows) {
    await t.test(`${key} from ${at} of ${count}`, () => assert.equal(keyTarget(key, at, count, page), want));
  }
});

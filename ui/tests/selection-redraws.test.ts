import assert from "node:assert/strict";
import { test } from "node:test";
import { type SelectionPoint, skipEmptySelectionRedraws } from "../src/core/selection-redraws.js";

const A: SelectionPoint = [0, 1];
const B: SelectionPoint = [5, 2];

test("selection redraws: none to none is dropped, every change and every redraw of a selection goes on", () => {
  // Each case: the redraws asked for, as [start, end] pairs, and which of them reach the renderer.
  const cases: { name: string; calls: [SelectionPoint, SelectionPoint][]; reached: number[] }[] = [
    { name: "scrolls with nothing selected", calls: [[undefined, undefined], [undefined, undefined]], reached: [] },
    { name: "a selection made, moved by a scroll, cleared, then scrolls", calls: [[A, B], [A, B], [undefined, undefined], [undefined, undefined]], reached: [0, 1, 2] },
    { name: "half a selection counts as none", calls: [[A, undefined], [undefined, B]], reached: [] },
    { name: "a selection after scrolls", calls: [[undefined, undefined], [A, A]], reached: [1] },
  ];
  for (const { name, calls, reached } of cases) {
    const seen: unknown[] = [];
    const service = {
      marker: "service",
      handleSelectionChanged(this: { marker: string }, start: SelectionPoint, end: SelectionPoint, column: boolean) {
        seen.push([this.marker, start, end, column]);
      },
    };
    assert.equal(skipEmptySelectionRedraws(service), true, name);
    calls.forEach(([start, end], i) => service.handleSelectionChanged(start, end, i % 2 === 1));
    assert.deepEqual(seen, reached.map((i) => ["service", calls[i]![0], calls[i]![1], i % 2 === 1]), name);
  }
  assert.equal(skipEmptySelectionRedraws(undefined), false);
  assert.equal(skipEmptySelectionRedraws({}), false);
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { expandRuns } from "../src/core/pixel-runs.js";

const RUN = 0x80000000;
const bytesOf = (words: number[], offset = 0) => {
  const buffer = new Uint8Array(offset + words.length * 4);
  buffer.set(new Uint8Array(new Uint32Array(words).buffer), offset);
  return buffer.subarray(offset);
};

test("runs fill the rectangle's pixels, or are refused whole", async (t) => {
  const A = 0xff0000ff;
  const B = 0xff00ff00;
  const rows: Array<[string, number[], number, number[] | null]> = [
    ["one run", [RUN | 4, A], 4, [A, A, A, A]],
    ["one literal", [3, A, B, A], 3, [A, B, A]],
    ["literal, run, literal", [1, B, RUN | 2, A, 1, B], 4, [B, A, A, B]],
    ["a pixel's alpha and top bit kept in a literal", [1, 0x80000001], 1, [0x80000001]],
    ["nothing for nothing", [], 0, []],
    ["too few pixels", [RUN | 3, A], 4, null],
    ["too many pixels", [RUN | 5, A], 4, null],
    ["a count of zero", [0, RUN | 2, A], 2, null],
    ["a run without its pixel", [RUN | 2], 2, null],
    ["a literal longer than the data", [4, A, B], 4, null],
    ["a count past every rectangle", [RUN | 0x7fffffff, A], 4, null],
  ];
  for (const [name, words, pixels, expected] of rows) {
    await t.test(name, () => {
      for (const offset of [0, 1]) {
        const out = new Uint32Array(pixels);
        assert.equal(expandRuns(bytesOf(words, offset), out), expected !== null, `offset ${offset}`);
        if (expected) assert.deepEqual([...out], expected.map((v) => v >>> 0), `offset ${offset}`);
      }
    });
  }
  await t.test("a length that is not whole words", () => {
    assert.equal(expandRuns(Uint8Array.from([1, 0, 0, 0, 1, 2, 3]), new Uint32Array(1)), false);
  });
});

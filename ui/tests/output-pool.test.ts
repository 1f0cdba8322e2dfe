import assert from "node:assert/strict";
import { test } from "node:test";
import { OutputHighlighter } from "../src/core/highlighter.js";
import { OutputPool } from "../src/core/output-pool.js";

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (b: Uint8Array) => new TextDecoder().decode(b);

test("coloured copies go into pooled buffers, reused only once given back", () => {
  const pool = new OutputPool();
  const h = new OutputHighlighter(true);
  const plain = new OutputHighlighter(true);
  const first = h.process(bytes("job failed\r\n"), pool.take);
  assert.equal(text(first), text(plain.process(bytes("job failed\r\n"))), "the same bytes as a fresh copy");
  assert.equal(first.length, first.byteLength);
  const second = h.process(bytes("disk at 95%\r\n"), pool.take);
  assert.notEqual(second.buffer, first.buffer, "a buffer still being parsed is never handed out again");
  pool.give(first);
  const third = h.process(bytes("all ok\r\n"), pool.take);
  assert.equal(third.buffer, first.buffer, "a buffer given back is used again");
  assert.equal(text(third), text(plain.process(bytes("all ok\r\n"))));
  // A chunk with nothing to colour is handed on as it is, and takes nothing.
  const none = bytes("nothing here\r\n");
  assert.equal(h.process(none, pool.take), none);
});

test("the pool keeps a few spare buffers of bounded size", () => {
  const pool = new OutputPool();
  const taken = Array.from({ length: 10 }, () => pool.take(1000));
  for (const b of taken) pool.give(b);
  assert.equal(pool.spare, 4);
  const twice = new OutputPool();
  const once = twice.take(10);
  twice.give(once);
  twice.give(once);
  assert.equal(twice.spare, 1, "a buffer given twice is kept once");
  const huge = new OutputPool();
  huge.give(huge.take(8 * 1024 * 1024));
  assert.equal(huge.spare, 0);
  // A spare buffer too small for the next chunk is passed over; the smallest that fits is taken.
  const sizes = new OutputPool();
  const [b10, b100, b1000] = [10, 100, 1000].map((n) => sizes.take(n));
  sizes.give(b10!);
  sizes.give(b1000!);
  sizes.give(b100!);
  assert.equal(sizes.take(50).buffer, b100!.buffer);
  assert.equal(sizes.take(2000).buffer.byteLength, 2250, "nothing spare fits: a new one, with room for more");
  assert.equal(sizes.spare, 2);
  // A full pool keeps the larger buffers: chunks of a flood are not crowded out by small ones.
  const full = new OutputPool();
  for (const b of Array.from({ length: 4 }, () => full.take(10))) full.give(b);
  const big = full.take(100000);
  full.give(big);
  assert.equal(full.take(100000).buffer, big.buffer);
});

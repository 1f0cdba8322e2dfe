import assert from "node:assert/strict";
import { test } from "node:test";
import { ACK_BATCH, AckBatcher, consumedByAll } from "../src/core/output-acks.js";

test("acknowledgements go out in whole batches, carrying what exceeded the batch", async (t) => {
  // Each row: the chunk sizes consumed, then the acknowledgements sent and what is left pending.
  const rows: Array<[string, number, number[], number[], number]> = [
    ["below one batch nothing goes out", 100, [30, 69], [], 99],
    ["reaching the batch sends it", 100, [60, 40], [100], 0],
    ["a chunk past the batch sends all of it", 100, [30, 250], [280], 0],
    ["batch after batch", 100, [100, 100, 50, 50, 10], [100, 100, 100], 10],
    ["empty chunks count for nothing", 100, [0, 0, 100], [100], 0],
    ["the default batch is 128 KiB", ACK_BATCH, [65536, 65535, 1], [131072], 0],
  ];
  for (const [name, batch, chunks, sent, pending] of rows) {
    await t.test(name, () => {
      const acks: number[] = [];
      const batcher = new AckBatcher((count) => acks.push(count), batch);
      for (const c of chunks) batcher.consumed(c);
      assert.deepEqual(acks, sent);
      assert.equal(batcher.pending, pending);
    });
  }
});

test("every consumed unit is acknowledged exactly once", () => {
  let acked = 0;
  const batcher = new AckBatcher((count) => (acked += count));
  let consumed = 0;
  for (let i = 0; i < 5000; i++) {
    const size = (i * 7919) % 20000;
    batcher.consumed(size);
    consumed += size;
  }
  assert.equal(acked + batcher.pending, consumed);
  assert.ok(batcher.pending < ACK_BATCH);
});

test("a chunk shared by the terminal and the log counts once, when both have taken it", () => {
  const counted: number[] = [];
  const first = consumedByAll(7, 2, (count) => counted.push(count));
  const second = consumedByAll(5, 2, (count) => counted.push(count));
  first();
  second();
  assert.deepEqual(counted, []);
  second();
  first();
  first();
  assert.deepEqual(counted, [5, 7], "each in full once");
});

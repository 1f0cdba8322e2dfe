import assert from "node:assert/strict";
import { test } from "node:test";
import { Openings } from "../src/core/openings.js";

test("a second command of the same opening is refused until the first ends", () => {
  const o = new Openings();
  o.open();
  const first = o.begin();
  assert.notEqual(first, null);
  assert.equal(o.begin(), null, "a double click or Enter twice");
  assert.equal(o.busy(), true);
  o.end(first!);
  assert.equal(o.busy(), false);
  assert.notEqual(o.begin(), null, "a retry after a failure");
});

test("a completion after a close or a newer opening is stale", async (t) => {
  const rows: Array<[string, (o: Openings) => void]> = [
    ["closed", (o) => o.close()],
    ["replaced", (o) => o.open()],
    ["closed and opened again", (o) => { o.close(); o.open(); }],
  ];
  for (const [name, after] of rows) {
    await t.test(name, () => {
      const o = new Openings();
      o.open();
      const token = o.begin()!;
      after(o);
      assert.equal(o.isCurrent(token), false);
      assert.equal(o.busy(), false, "the newer opening is not held by the old command");
      const newer = o.begin();
      assert.notEqual(newer, null, "the newer opening may run its own command");
      o.end(token);
      assert.equal(o.busy(), true, "ending the old command leaves the newer one running");
      o.end(newer!);
      assert.equal(o.busy(), false);
    });
  }
});

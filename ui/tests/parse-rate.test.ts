import assert from "node:assert/strict";
import { test } from "node:test";
import { BEHIND_MS, ParseRate, RATE_GAP_MS, RATE_SAMPLE_MIN } from "../src/core/parse-rate.js";

const KiB = 1024;

/** Writes of `bytes` each, handed every `every` ms from `from` on and parsed `parse` ms after. */
function writes(count: number, bytes: number, every: number, parse: number, from = 0): Array<[number, number, number]> {
  return Array.from({ length: count }, (_, i) => [bytes, from + i * every, from + i * every + parse] as [number, number, number]);
}

test("parse rate: what the page consumes over the run's wall time, its waits for output included, not across a pause", () => {
  const cases: Array<{ name: string; writes: Array<[number, number, number]>; window: number }> = [
    { name: "nothing measured", writes: [], window: 0 },
    { name: "a run below one sample says nothing", writes: writes(3, 64 * KiB, 1, 1), window: 0 },
    { name: "zero time says nothing", writes: [[RATE_SAMPLE_MIN, 5, 5]], window: 0 },
    { name: "one large write: its parse time", writes: [[4_000_000, 0, 100]], window: 4_000_000 },
    // 64 KiB parsed in 1 ms, but arriving every 10 ms: four of them in 31 ms.
    { name: "a page waiting for output consumes only what arrives", writes: writes(4, 64 * KiB, 10, 1), window: Math.floor((256 * KiB / 31) * BEHIND_MS) },
    // A pause of the source ends the run: the 128 KiB before it never make a sample with what follows.
    {
      name: "a pause of the source is not the page's time",
      writes: [[128 * KiB, 0, 1], ...writes(2, 128 * KiB, 2, 2, 1 + RATE_GAP_MS + 1)],
      window: Math.floor((256 * KiB / 4) * BEHIND_MS),
    },
    {
      name: "a wait shorter than the gap stays in the run",
      writes: [[128 * KiB, 0, 1], [128 * KiB, RATE_GAP_MS, RATE_GAP_MS + 1]],
      window: Math.floor((256 * KiB / (RATE_GAP_MS + 1)) * BEHIND_MS),
    },
  ];
  for (const c of cases) {
    const rate = new ParseRate();
    for (const [bytes, start, end] of c.writes) rate.sample(bytes, start, end);
    assert.equal(rate.window(), c.window, c.name);
  }
});

test("parse rate: a running rate that a change moves part of the way and a steady rate reaches", () => {
  const rate = new ParseRate();
  rate.sample(4_000_000, 0, 100); // 40,000 bytes a millisecond
  rate.sample(1_000_000, 100, 200); // back to back: a sample of its own
  assert.ok(rate.window() < 4_000_000 && rate.window() > 1_000_000, String(rate.window()));
  for (let i = 2; i < 32; i++) rate.sample(1_000_000, i * 100, i * 100 + 100);
  assert.ok(Math.abs(rate.window() - 1_000_000) < 1000, "a steady rate is reached");
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { FramePacer } from "../src/core/frame-pacer.js";
import { ParseRate, RATE_SAMPLE_MIN } from "../src/core/parse-rate.js";

/** A clock the test moves by hand; `later` timers run when it passes them. */
function manualClock() {
  let now = 0;
  let timers: Array<{ at: number; fn: () => void; live: boolean }> = [];
  return {
    now: () => now,
    later(fn: () => void, ms: number) {
      const timer = { at: now + ms, fn, live: true };
      timers.push(timer);
      return () => (timer.live = false);
    },
    advance(ms: number) {
      now += ms;
      const due = timers.filter((t) => t.live && t.at <= now);
      timers = timers.filter((t) => t.live && t.at > now);
      for (const t of due) t.fn();
    },
    get pending() {
      return timers.filter((t) => t.live).length;
    },
  };
}

test("frames: drawn at once unless a flood is on and the last frame is recent; held ones go at the interval or when the flood ends", () => {
  const clock = manualClock();
  let flooding = false;
  const drawn: number[] = [];
  const pacer = new FramePacer(() => drawn.push(clock.now()), () => flooding, clock, 100);
  pacer.request();
  clock.advance(10);
  pacer.request();
  assert.deepEqual(drawn, [0, 10], "no flood (echo, the cursor): every request is drawn at once");

  flooding = true;
  clock.advance(20);
  pacer.request();
  pacer.request();
  assert.deepEqual(drawn, [0, 10], "a flood 20 ms after a frame: held");
  assert.ok(pacer.holding);
  clock.advance(79);
  assert.deepEqual(drawn, [0, 10]);
  clock.advance(1);
  assert.deepEqual(drawn, [0, 10, 110], "held requests go as one frame 100 ms after the last");

  clock.advance(150);
  pacer.request();
  assert.deepEqual(drawn, [0, 10, 110, 260], "a flood long after the last frame: drawn at once");

  clock.advance(30);
  pacer.request();
  pacer.settle();
  assert.deepEqual(drawn, [0, 10, 110, 260, 290], "the flood's end draws the last screen at once");
  assert.equal(clock.pending, 0, "and its timer is cancelled");
  pacer.settle();
  assert.equal(drawn.length, 5, "settling with nothing held draws nothing");

  clock.advance(10);
  pacer.request();
  pacer.dispose();
  clock.advance(200);
  assert.equal(drawn.length, 5, "a disposed pacer draws nothing more");
});

test("parse rate: large writes only, a running rate, the window is a tenth of a second of it", () => {
  const rate = new ParseRate();
  assert.equal(rate.window(), 0, "unmeasured: no window");
  rate.sample(RATE_SAMPLE_MIN - 1, 1);
  rate.sample(RATE_SAMPLE_MIN, 0);
  assert.equal(rate.window(), 0, "small writes and zero times say nothing");
  rate.sample(4_000_000, 100); // 40,000 bytes a millisecond
  assert.equal(rate.window(), 4_000_000);
  rate.sample(1_000_000, 100); // a slower write pulls the rate down, not all the way
  assert.ok(rate.window() < 4_000_000 && rate.window() > 1_000_000, String(rate.window()));
  for (let i = 0; i < 30; i++) rate.sample(1_000_000, 100);
  assert.ok(Math.abs(rate.window() - 1_000_000) < 1000, "a steady rate is reached");
});

test("frames: dear frames are spaced wider during a flood, up to a bound", () => {
  const cases = [
    { name: "cheap frames keep the interval", cost: 5, gap: 100 },
    { name: "a 60 ms frame waits five times its cost", cost: 60, gap: 300 },
    { name: "very dear frames wait at most 500 ms", cost: 400, gap: 500 },
  ];
  for (const { name, cost, gap } of cases) {
    const clock = manualClock();
    const drawn: number[] = [];
    const pacer = new FramePacer(() => drawn.push(clock.now()), () => true, clock, 100);
    pacer.request();
    pacer.drawn(cost);
    clock.advance(1);
    pacer.request();
    clock.advance(gap - 2);
    assert.equal(drawn.length, 1, `${name}: held until the gap is over`);
    clock.advance(1);
    assert.deepEqual(drawn, [0, gap], name);
  }
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { FramePacer } from "../src/core/frame-pacer.js";
import { BEHIND_MS, ParseRate, RATE_SAMPLE_MIN } from "../src/core/parse-rate.js";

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

test("frames: drawn at once unless a flood is on; during one, per bytes parsed or at the longest wait; the flood's end draws once it stayed off a moment", () => {
  const clock = manualClock();
  let flooding = false;
  let parsed = 0;
  const drawn: number[] = [];
  const pacer = new FramePacer(() => drawn.push(clock.now()), () => flooding, () => parsed, clock, { interval: 100, bytes: 1000, max: 1000, settle: 50 });
  pacer.request();
  clock.advance(10);
  pacer.request();
  assert.deepEqual(drawn, [0, 10], "no flood (echo, the cursor): every request is drawn at once");

  flooding = true;
  clock.advance(20);
  parsed += 5000;
  pacer.request();
  assert.deepEqual(drawn, [0, 10], "a flood 20 ms after a frame: held however much was parsed");
  assert.ok(pacer.holding);
  clock.advance(80);
  pacer.request();
  assert.deepEqual(drawn, [0, 10, 110], "100 ms on, with enough parsed: drawn at the next request");
  assert.ok(!pacer.holding);

  clock.advance(300);
  parsed += 999;
  pacer.request();
  pacer.request();
  assert.deepEqual(drawn, [0, 10, 110], "not enough parsed: held");
  clock.advance(699);
  assert.equal(drawn.length, 3);
  clock.advance(1);
  assert.deepEqual(drawn, [0, 10, 110, 1110], "the longest wait is over: drawn without a request");

  clock.advance(30);
  pacer.request();
  flooding = false;
  pacer.settle();
  assert.equal(drawn.length, 4, "the flood's end: the last screen is not drawn at once");
  clock.advance(49);
  assert.equal(drawn.length, 4);
  clock.advance(1);
  assert.deepEqual(drawn, [0, 10, 110, 1110, 1190], "but once the flood stayed off for the settle time");
  assert.equal(clock.pending, 0, "and its timer is gone");
  pacer.settle();
  assert.equal(drawn.length, 5, "settling with nothing held draws nothing");

  clock.advance(100);
  pacer.request();
  assert.equal(drawn.length, 6, "a request well after the flood is drawn at once");
  flooding = true;
  clock.advance(10);
  pacer.request();
  flooding = false;
  clock.advance(60);
  pacer.request();
  assert.equal(drawn.length, 7, "a request after the flood takes the held one along at once");
  assert.equal(clock.pending, 0);

  flooding = true;
  pacer.request();
  pacer.dispose();
  clock.advance(2000);
  assert.equal(drawn.length, 7, "a disposed pacer draws nothing more");
});

test("parse rate: large writes only, a running rate, the window is BEHIND_MS of it", () => {
  const rate = new ParseRate();
  assert.equal(rate.window(), 0, "unmeasured: no window");
  rate.sample(RATE_SAMPLE_MIN - 1, 1);
  rate.sample(RATE_SAMPLE_MIN, 0);
  assert.equal(rate.window(), 0, "small writes and zero times say nothing");
  rate.sample(4_000_000, 100); // 40,000 bytes a millisecond
  assert.equal(rate.window(), 40_000 * BEHIND_MS);
  rate.sample(1_000_000, 100); // a slower write pulls the rate down, not all the way
  assert.ok(rate.window() < 40_000 * BEHIND_MS && rate.window() > 10_000 * BEHIND_MS, String(rate.window()));
  for (let i = 0; i < 30; i++) rate.sample(1_000_000, 100);
  assert.ok(Math.abs(rate.window() - 10_000 * BEHIND_MS) < 10 * BEHIND_MS, "a steady rate is reached");
});

test("frames: a flood that runs dry for a moment keeps its frames held; one that stays dry draws its last screen", () => {
  // The terminal runs dry whenever the next output is still on its way: settle() comes, then more output (or none).
  const cases: Array<{ name: string; dry: number; more: boolean; drawnAt: number[] }> = [
    { name: "output again within the settle time: held, then drawn at the longest wait", dry: 30, more: true, drawnAt: [1000] },
    { name: "output again after the settle time: the last screen was drawn meanwhile, the next held anew", dry: 80, more: true, drawnAt: [260, 1260] },
    { name: "no output again: drawn once the settle time is over", dry: 200, more: false, drawnAt: [260] },
  ];
  for (const { name, dry, more, drawnAt } of cases) {
    const clock = manualClock();
    let flooding = false;
    const drawn: number[] = [];
    const pacer = new FramePacer(() => drawn.push(clock.now()), () => flooding, () => 0, clock, { interval: 100, bytes: 1000, max: 1000, settle: 50 });
    const pass = (ms: number) => {
      for (const end = clock.now() + ms; clock.now() < end;) clock.advance(10);
    };
    pacer.request(); // a frame at 0
    flooding = true;
    clock.advance(10);
    pacer.request(); // held
    clock.advance(200);
    pacer.request(); // still held (nothing parsed), flood seen at 210
    flooding = false;
    pacer.settle(); // dry at 210
    if (dry < 50) {
      pass(dry / 2);
      pacer.request(); // xterm asks for a frame while dry: still a flood
      pass(dry / 2);
    } else {
      pass(dry);
    }
    if (more) {
      flooding = true;
      pacer.request();
    }
    pass(2000 - clock.now());
    assert.deepEqual(drawn.slice(1), drawnAt, name);
  }
});

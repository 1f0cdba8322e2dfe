import assert from "node:assert/strict";
import { test } from "node:test";
import { BackendError } from "../src/core/errors.js";
import { useStore, type KeyValueStore } from "../src/core/prefs.js";
import { SEND_AFTER_MS, SEND_MAX, TerminalLog, type LogClock, type LogCommands } from "../src/core/terminal-log.js";
import { createTerminalLog } from "../src/views/terminal/terminal-log.js";
import type { MenuItem } from "../src/menu.js";

const bytes = (text: string) => new TextEncoder().encode(text);
const settle = () => new Promise((resolve) => setImmediate(resolve));

/** A back end whose answers are held until released, and a clock moved by hand. */
function rig(options: { failStart?: unknown; failAppend?: unknown } = {}) {
  const calls: string[] = [];
  const reports: string[] = [];
  const held: Array<() => void> = [];
  let hold = false;
  const answer = <T>(value: T, failure?: unknown): Promise<T> =>
    new Promise((resolve, reject) => {
      const settleIt = () => (failure === undefined ? resolve(value) : reject(failure));
      if (hold) held.push(settleIt);
      else settleIt();
    });
  const commands: LogCommands = {
    start: (key, name, dir) => (calls.push(`start ${key} ${name} ${dir}`), answer(`/logs/${name}.log`, options.failStart)),
    append: (key, text, flush) => (calls.push(`append ${key} ${text.length}:${text.slice(0, 12)}${flush ? " flush" : ""}`), answer(null, options.failAppend)),
    stop: (key) => (calls.push(`stop ${key}`), answer(null)),
  };
  let now = 0;
  let timers: Array<{ at: number; fn: () => void; id: number }> = [];
  let nextId = 1;
  const clock: LogClock = {
    set: (fn, ms) => {
      timers.push({ at: now + ms, fn, id: nextId });
      return nextId++;
    },
    clear: (id) => (timers = timers.filter((t) => t.id !== id)),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const timer of timers.filter((t) => t.at <= now)) {
      timers = timers.filter((t) => t !== timer);
      timer.fn();
    }
  };
  const events = {
    started: (path: string) => reports.push(`started ${path}`),
    stopped: () => reports.push("stopped"),
    failed: (err: unknown) => reports.push(`failed ${String(err)}`),
  };
  const log = new TerminalLog("web", events, { commands, folder: () => null, key: "K", clock });
  return {
    log, calls, reports, advance, events, commands, clock,
    hold: () => (hold = true),
    release: () => {
      hold = false;
      for (const fn of held.splice(0)) fn();
    },
  };
}

test("log: 20,000 characters in one chunk go at once as one append", async () => {
  const r = rig();
  r.log.setEnabled(true);
  r.log.write(bytes("a".repeat(20_000)));
  await settle();
  assert.deepEqual(r.calls, ["start K web null", `append K 20000:${"a".repeat(12)}`]);
  assert.deepEqual(r.reports, ["started /logs/web.log"]);
});

test("log: a short text goes 400 ms after it came, with what came meanwhile", async () => {
  const r = rig();
  r.log.setEnabled(true);
  r.log.write(bytes("0123456789"));
  r.advance(300);
  r.log.write(bytes("abc"));
  r.advance(99);
  await settle();
  assert.deepEqual(r.calls, ["start K web null"]);
  r.advance(1);
  await settle();
  assert.deepEqual(r.calls, ["start K web null", "append K 13:0123456789ab flush"], "sent after a pause: written out at once");
});

test("log: switching off sends the pending text, then log_stop, and reports stopped", async () => {
  const r = rig();
  r.log.setEnabled(true);
  r.log.write(bytes("tail"));
  r.log.setEnabled(false);
  r.log.write(bytes("ignored"));
  r.advance(1000);
  await settle();
  assert.deepEqual(r.calls, ["start K web null", "append K 4:tail", "stop K"]);
  assert.equal(r.reports.at(-1), "stopped");
  assert.equal(r.log.enabled(), false);
});

test("log: a failed log_start turns logging off with one failure; the next switch tries again", async () => {
  const r = rig({ failStart: "log.noFolder" });
  r.log.setEnabled(true);
  r.log.write(bytes("x"));
  await settle();
  assert.equal(r.log.enabled(), false);
  assert.deepEqual(r.reports, ["failed log.noFolder"]);
  r.advance(1000);
  await settle();
  assert.deepEqual(r.calls, ["start K web null", "stop K"]);
  r.log.setEnabled(true);
  await settle();
  assert.deepEqual(r.calls.slice(2), ["start K web null", "stop K"]);
  assert.deepEqual(r.reports, ["failed log.noFolder", "failed log.noFolder"]);
});

test("log: a failed append drops the buffer and stops once", async () => {
  const r = rig({ failAppend: "disk full" });
  r.log.setEnabled(true);
  r.log.write(bytes("a".repeat(17_000)));
  r.log.write(bytes("b"));
  await settle();
  r.advance(1000);
  await settle();
  assert.deepEqual(r.reports, ["started /logs/web.log", "failed disk full"]);
  assert.deepEqual(r.calls, ["start K web null", `append K 17000:${"a".repeat(12)}`, "stop K"]);
});

test("log: commands run one after another in the order issued", async () => {
  const r = rig();
  r.hold();
  r.log.setEnabled(true);
  r.log.write(bytes("a".repeat(16_384)));
  r.log.restart();
  r.log.write(bytes("b".repeat(16_384)));
  r.log.dispose();
  await settle();
  assert.deepEqual(r.calls, ["start K web null"], "nothing starts before log_start answered");
  for (let i = 0; i < 6; i++) {
    r.release();
    r.hold();
    await settle();
  }
  r.release();
  await settle();
  assert.deepEqual(r.calls, [
    "start K web null", `append K 16384:${"a".repeat(12)}`, "stop K",
    "start K web null", `append K 16384:${"b".repeat(12)}`, "stop K",
  ]);
  assert.ok(!r.reports.includes("stopped"), "dispose does not report");
});

test("log under flow control: a slow log takes chunks only as its appends make room; one append at a time, nothing lost", async () => {
  const r = rig();
  const texts: string[] = [];
  const answers: Array<() => void> = [];
  const log = new TerminalLog("web", r.events, {
    commands: {
      ...r.commands,
      append: (_key, text) => (texts.push(text), new Promise((resolve) => answers.push(() => resolve(null)))),
    },
    folder: () => null,
    key: "K",
    clock: r.clock,
  });
  /** Answers the appends one at a time (moving the clock for a short rest) until none comes. */
  const drain = async () => {
    for (let i = 0; i < 1000; i++) {
      await settle();
      r.advance(SEND_AFTER_MS);
      await settle();
      const answer = answers.shift();
      if (!answer) return;
      assert.equal(answers.length, 0, "one append at a time");
      answer();
    }
  };
  log.setEnabled(true);
  const MiB = 1024 * 1024;
  const taken: number[] = [];
  // Chunks of 1 MiB and 5 characters: each append carries at most SEND_MAX, so a short rest stays behind.
  const piece = (i: number) => String.fromCharCode(97 + i).repeat(MiB + 5);
  for (let i = 0; i < 6; i++) log.write(bytes(piece(i)), () => taken.push(i));
  await settle();
  assert.deepEqual(taken, [0, 1, 2], "up to 4 MiB held; the rest waits for room");
  assert.deepEqual(texts.map((t) => t.length), [SEND_MAX]);
  answers.shift()!();
  await settle();
  assert.deepEqual(taken, [0, 1, 2], "the next batch is on its way before room is counted");
  await drain();
  assert.deepEqual(taken, [0, 1, 2, 3, 4, 5]);
  assert.ok(texts.every((t) => t.length <= SEND_MAX));
  assert.equal(texts.join(""), [0, 1, 2, 3, 4, 5].map(piece).join(""), "all of it, in order, the short rest included");

  // Switched off while chunks wait: they are taken at once; the buffer goes out before log_stop.
  const before = texts.length;
  for (let i = 0; i < 6; i++) log.write(bytes(piece(i)), () => taken.push(10 + i));
  assert.deepEqual(taken.slice(6), [10, 11, 12]);
  log.setEnabled(false);
  assert.deepEqual(taken.slice(6), [10, 11, 12, 13, 14, 15]);
  log.write(bytes("off"), (count) => taken.push(count));
  assert.equal(taken.at(-1), 3, "taken at once while off");
  await drain();
  assert.equal(texts.slice(before).join(""), [0, 1, 2, 3, 4, 5].map(piece).join(""));
  assert.equal(r.calls.at(-1), "stop K");
});

test("log under flow control: a failed append takes every waiting chunk", async () => {
  const r = rig({ failAppend: "disk full" });
  r.hold();
  r.log.setEnabled(true);
  const taken: number[] = [];
  for (let i = 0; i < 5; i++) r.log.write(bytes("x".repeat(1024 * 1024)), () => taken.push(i));
  assert.deepEqual(taken, [0, 1, 2, 3]);
  r.release();
  await settle();
  assert.deepEqual(taken, [0, 1, 2, 3, 4]);
  assert.equal(r.log.enabled(), false);
  assert.deepEqual(r.reports, ["started /logs/web.log", "failed disk full"]);
});

test("log: a character split over two chunks reaches the log whole", async () => {
  const r = rig();
  const texts: string[] = [];
  const log = new TerminalLog("web", r.events, {
    commands: { ...r.commands, append: (_key, text) => (texts.push(text), Promise.resolve(null)) },
    folder: () => "/var/log/q",
    key: "K",
    clock: r.clock,
  });
  log.setEnabled(true);
  const all = bytes("ã😀");
  log.write(all.subarray(0, 1));
  log.write(all.subarray(1, 4));
  log.write(all.subarray(4));
  r.advance(400);
  await settle();
  assert.deepEqual(texts, ["ã😀"]);
  assert.equal(r.calls[0], "start K web /var/log/q");
});

function memoryStore(): KeyValueStore & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v), removeItem: (k) => void data.delete(k) };
}

test("log menu: the switch stores the default; a folder chosen while off is stored and starts nothing", async () => {
  const store = memoryStore();
  useStore(() => store);
  const calls: string[] = [];
  const opened: Array<string | null> = [];
  const alerts: string[] = [];
  // Any failure, then the back end's own, which names the folder: said once.
  const refusals = [
    new Error("no file manager"),
    new BackendError([{ code: "log.openFolder", params: { path: "/data/logs" } }, { text: "No application is registered" }]),
  ];
  const control = createTerminalLog("web", { started: () => {}, stopped: () => {}, failed: () => {} }, {
    key: "K",
    commands: {
      start: (_k, _n, dir) => (calls.push(`start ${dir}`), Promise.resolve("/p")),
      append: () => Promise.resolve(null),
      stop: () => (calls.push("stop"), Promise.resolve(null)),
    },
    pickFolder: () => Promise.resolve("/chosen"),
    openFolder: (dir) => (opened.push(dir), Promise.reject(refusals.shift())),
    alert: (text) => alerts.push(text),
  });
  const item = (label: string) => control.menuEntries().find((e): e is MenuItem => e !== "separator" && e.label === label);
  assert.equal(item("Use the default logs folder"), undefined);
  item("Choose the logs folder…")!.action();
  await settle();
  assert.equal(store.data.get("qarn.log.folder"), "/chosen");
  assert.deepEqual(calls, []);
  item("Log this session to a file")!.action();
  await settle();
  assert.equal(store.data.get("qarn.log.enabled"), "1");
  assert.equal(item("Log this session to a file")!.icon, "check");
  item("Use the default logs folder")!.action();
  await settle();
  assert.deepEqual(calls, ["start /chosen", "stop", "start null"]);
  item("Open the logs folder")!.action();
  await settle();
  assert.deepEqual(opened, [null]);
  item("Open the logs folder")!.action();
  await settle();
  assert.deepEqual(alerts, ["Couldn't open the logs folder: no file manager", "Couldn't open the logs folder /data/logs: No application is registered"]);
  item("Log this session to a file")!.action();
  assert.equal(store.data.get("qarn.log.enabled"), "0");
  useStore(() => undefined);
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { OutputPool } from "../src/core/output-pool.js";
import { BACKGROUND_PIECE, WriteQueue, type QueuedWrite } from "../src/core/write-queue.js";

const bytes = (text: string) => new TextEncoder().encode(text);
const show = (data: string | Uint8Array) => (typeof data === "string" ? `"${data}"` : new TextDecoder().decode(data));

/** A terminal that parses a write only when told: `parse()` finishes the oldest write. */
function fakeTerminal() {
  const writes: Array<{ data: string | Uint8Array; done: () => void }> = [];
  const seen: string[] = [];
  return {
    seen,
    write(data: string | Uint8Array, done: () => void) {
      seen.push(show(data));
      writes.push({ data, done });
    },
    parse() {
      writes.shift()!.done();
    },
    get inFlight() {
      return writes.length;
    },
  };
}

test("output that arrives while the terminal is busy goes in as one write, in order, callbacks after its parse", () => {
  const term = fakeTerminal();
  const pool = new OutputPool();
  const queue = new WriteQueue(term, pool);
  const calls: string[] = [];
  const push = (text: string) => queue.push({ data: bytes(text), done: () => calls.push(text) });
  push("a");
  assert.deepEqual(term.seen, ["a"], "an idle terminal gets the first write at once");
  push("b");
  push("c");
  queue.push({ data: "", done: () => calls.push("flushed") });
  push("d");
  assert.equal(term.inFlight, 1, "one write at a time");
  assert.equal(queue.backlog, 4);
  term.parse();
  assert.deepEqual(term.seen, ["a", "bcd"]);
  assert.deepEqual(calls, ["a"], "nothing joined is called back before it is parsed");
  term.parse();
  assert.deepEqual(calls, ["a", "b", "c", "flushed", "d"]);
  assert.equal(queue.backlog, 0);
  assert.equal(pool.spare, 1, "the joined buffer goes back to the pool");
  push("e");
  assert.deepEqual(term.seen, ["a", "bcd", "e"], "idle again: at once");
});

test("joining stops at the limit and at texts; pool copies go back once copied or parsed", () => {
  const cases: Array<{ name: string; items: Array<string | Uint8Array>; writes: string[] }> = [
    { name: "up to the limit, never past it", items: [bytes("1234"), bytes("5678"), bytes("9")], writes: ["1234", "56789"] },
    { name: "small ones share a write", items: [bytes("12"), bytes("34"), bytes("5"), bytes("6789")], writes: ["12345", "6789"] },
    { name: "a message past the limit goes alone", items: [bytes("1234567"), bytes("8")], writes: ["1234567", "8"] },
    { name: "a text goes alone", items: [bytes("ab"), "status\r\n", bytes("cd"), bytes("e")], writes: ["ab", '"status\r\n"', "cde"] },
  ];
  for (const { name, items, writes } of cases) {
    const term = fakeTerminal();
    const pool = new OutputPool();
    const queue = new WriteQueue(term, pool, 5);
    const calls: number[] = [];
    queue.push({ data: bytes("x"), done: () => calls.push(-1) });
    items.forEach((data, i) => queue.push({ data, done: () => calls.push(i) }));
    while (term.inFlight > 0) term.parse();
    assert.deepEqual(term.seen.slice(1), writes, name);
    assert.deepEqual(calls, [-1, ...items.map((_, i) => i)], `${name}: every callback, in order`);
  }
  // A highlighted copy is given back when it was joined (copied) or when its own write was parsed.
  const term = fakeTerminal();
  const pool = new OutputPool();
  const queue = new WriteQueue(term, pool);
  const copy = (text: string): QueuedWrite => {
    const spare = pool.take(text.length);
    spare.set(bytes(text));
    return { data: spare, spare };
  };
  queue.push(copy("first"));
  queue.push(copy("second"));
  queue.push(copy("third"));
  assert.equal(pool.spare, 0);
  term.parse();
  assert.equal(pool.spare, 3, "the first copy once parsed, the joined ones once copied");
  term.parse();
  assert.equal(pool.spare, 4, "the joined buffer once parsed");
  assert.deepEqual(term.seen, ["first", "secondthird"]);
});

test("a view going away drops what waits; its callbacks never run", () => {
  const term = fakeTerminal();
  const queue = new WriteQueue(term, new OutputPool());
  let called = 0;
  queue.push({ data: bytes("a") });
  queue.push({ data: bytes("b"), done: () => called++ });
  queue.clear();
  term.parse();
  assert.equal(called, 0);
  assert.deepEqual(term.seen, ["a"]);
  assert.equal(queue.backlog, 0);
});

test("hooks: each write's own parse time is reported (not its wait for the terminal), and idle once nothing is parsed or waits", () => {
  const term = fakeTerminal();
  let now = 0;
  const parsed: Array<[number, number]> = [];
  let idle = 0;
  const queue = new WriteQueue(term, new OutputPool(), undefined, { now: () => now, parsed: (size, ms) => parsed.push([size, ms]), idle: () => idle++ });
  queue.push({ data: bytes("abc") });
  queue.push({ data: bytes("de") });
  queue.push({ data: bytes("f") });
  assert.deepEqual(term.seen, ['""', "abc"], "an empty write goes just before each write: its callback marks the start");
  now = 4; // the terminal takes the write up after other work
  term.parse();
  now = 5;
  term.parse();
  assert.deepEqual(parsed, [[3, 1]]);
  assert.equal(idle, 0, "something still waits");
  assert.equal(queue.backlog, 3);
  assert.deepEqual(term.seen, ['""', "abc", '""', "def"]);
  now = 20;
  term.parse();
  now = 27;
  term.parse();
  assert.deepEqual(parsed, [[3, 1], [3, 7]], "the joined write is timed from its own start");
  assert.equal(idle, 1);
  assert.equal(queue.backlog, 0);
});

test("out of sight, a write goes in pieces, each handed in a later turn than the last one's parse; in sight, whole", async () => {
  const P = BACKGROUND_PIECE;
  const turn = () => new Promise((resolve) => setImmediate(resolve));
  const cases: Array<{ name: string; sizes: number[]; background: boolean[]; writes: number[] }> = [
    { name: "in sight: whole", sizes: [3 * P], background: [false], writes: [3 * P] },
    { name: "out of sight: pieces, the last one the rest", sizes: [2 * P + 5], background: [true], writes: [P, P, 5] },
    { name: "out of sight, a piece or less: whole", sizes: [P, 10], background: [true, true], writes: [P, 10] },
    { name: "brought forward between two writes: the next one whole", sizes: [2 * P, 2 * P], background: [true, false], writes: [P, P, 2 * P] },
  ];
  for (const { name, sizes, background, writes } of cases) {
    const handed: Uint8Array[] = [];
    let inCallback = false;
    let handedInCallback = 0;
    const pending: Array<() => void> = [];
    const term = {
      write(data: string | Uint8Array, done: () => void) {
        if (inCallback) handedInCallback++;
        if (typeof data !== "string") handed.push(data);
        pending.push(done);
      },
    };
    let hidden = background[0]!;
    const parsed: Array<[number, number]> = [];
    const calls: number[] = [];
    const queue = new WriteQueue(term, new OutputPool(), Number.MAX_SAFE_INTEGER, { parsed: (size, ms) => parsed.push([size, ms]), background: () => hidden });
    const sent = sizes.map((size, i) => Uint8Array.from({ length: size }, (_, k) => (k + i) % 251));
    // Each write is pushed once the one before is called back, with the tab in sight or not as the case says.
    for (const [i, data] of sent.entries()) {
      hidden = background[i]!;
      queue.push({ data, done: () => calls.push(i) });
      while (calls.length <= i) {
        while (pending.length > 0) {
          inCallback = true;
          pending.shift()!();
          inCallback = false;
        }
        await turn();
      }
    }
    assert.deepEqual(handed.map((h) => h.length), writes, name);
    assert.equal(handedInCallback, 0, `${name}: no piece is handed within the last one's callback`);
    assert.deepEqual(Buffer.concat(handed), Buffer.concat(sent), `${name}: every byte, in order`);
    assert.deepEqual(calls, sent.map((_, i) => i), `${name}: each write called back once, after its last piece`);
    assert.deepEqual(parsed.map(([size]) => size), sizes, `${name}: every write counted as parsed`);
  }
  // A write in pieces is timed as NaN (the turns between its pieces are no parse time), and a view going away stops its pieces.
  const pending: Array<() => void> = [];
  const parsed: number[] = [];
  let called = 0;
  const queue = new WriteQueue({ write: (_data, done) => pending.push(done) }, new OutputPool(), undefined, { now: () => 0, parsed: (_size, ms) => parsed.push(ms), background: () => true });
  queue.push({ data: new Uint8Array(3 * P), done: () => called++ });
  pending.shift()!();
  await turn();
  assert.equal(pending.length, 1, "the second piece, in the next turn");
  pending.shift()!();
  await turn();
  pending.shift()!();
  assert.deepEqual(parsed, [Number.NaN]);
  queue.push({ data: new Uint8Array(3 * P), done: () => called++ });
  pending.shift()!();
  queue.clear();
  await turn();
  assert.equal(pending.length, 0, "no piece after the view went away");
  assert.equal(called, 1);
});

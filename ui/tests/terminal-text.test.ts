import assert from "node:assert/strict";
import { test } from "node:test";
import { findCounter, isCommandLine, logicalLine, outputFileName, outputText, ReconnectOffer, type BufferRows } from "../src/core/terminal-text.js";

const COMMAND_LINES: ReadonlyArray<[line: string, command: boolean]> = [
  ["user@host:~$ ls -la", true],
  ["user@host:~$ ", false],
  ["user@host:~$", false],
  ["root@box:/# apt update", true],
  ["zsh % make", true],
  ["~/src ❯ git status", true],
  ["PS » dir", true],
  ["> continued", true],
  ["50% done", true],
  ["plain output line", false],
  ["price$5", false],
];

for (const [line, command] of COMMAND_LINES) {
  test(`command line: ${JSON.stringify(line)} ${command ? "is" : "is not"} one`, () => assert.equal(isCommandLine(line), command));
}

/** Rows of a fake buffer: text and whether the row continues the one above. */
function rows(list: ReadonlyArray<[string, boolean]>): BufferRows {
  return {
    length: list.length,
    getLine: (row) => {
      const line = list[row];
      if (!line) return undefined;
      return { isWrapped: line[1], translateToString: (trim) => (trim ? line[0].trimEnd() : line[0]) };
    },
  };
}

test("logical line: a wrapped command is read whole and starts at its first row", () => {
  const buffer = rows([["output", false], ["$ echo aaaa", false], ["bbbb cccc ", true], ["dd   ", true], ["next", false]]);
  for (const cursor of [1, 2, 3]) assert.deepEqual(logicalLine(buffer, cursor), { start: 1, text: "$ echo aaaabbbb cccc dd" }, `cursor ${cursor}`);
  assert.deepEqual(logicalLine(buffer, 4), { start: 4, text: "next" });
  assert.deepEqual(logicalLine(buffer, 0), { start: 0, text: "output" });
});

test("saved output: trailing blanks and empty rows at the end removed, one final line feed", () => {
  assert.equal(outputText(["$ ls  ", "a b\t", "", "c", "   ", ""]), "$ ls\na b\n\nc\n");
  assert.equal(outputText(["", ""]), "\n");
});

const NAMES: ReadonlyArray<[name: string, want: string]> = [
  ["web 01/prod", "web_01_prod-2026-03-04-05-06.log"],
  ["db.main-2_x", "db.main-2_x-2026-03-04-05-06.log"],
  ["ação  //  x", "a_o_x-2026-03-04-05-06.log"],
];

for (const [name, want] of NAMES) {
  test(`saved output name of ${JSON.stringify(name)}`, () => assert.equal(outputFileName(name, new Date(Date.UTC(2026, 2, 4, 5, 6, 59))), want));
}

test("reconnect offer: one hint, input swallowed while armed, Enter reconnects", () => {
  const written: string[] = [];
  let reconnects = 0;
  const offer = new ReconnectOffer((text) => written.push(text), () => "Press Enter", () => reconnects++);
  assert.equal(offer.key("x"), false);
  offer.offer();
  offer.offer();
  assert.deepEqual(written, ["Press Enter"]);
  assert.equal(offer.key("x"), true);
  assert.equal(reconnects, 0);
  assert.equal(offer.key("\r"), true);
  assert.equal(reconnects, 1);
  assert.equal(offer.key("y"), false);
  offer.offer();
  assert.equal(written.length, 2);
});

const COUNTERS: ReadonlyArray<[name: string, query: string, index: number, total: number, want: ReturnType<typeof findCounter>]> = [
  ["empty query shows nothing", "", 0, 5, { key: null, none: false }],
  ["no results", "zz", -1, 0, { key: "find.none", none: true }],
  ["the current position", "ab", 2, 7, { key: "find.count", params: { index: 3, total: 7 }, none: false }],
  ["more than counted", "a", -1, 1000, { key: "find.many", params: { total: 1000 }, none: false }],
];

for (const [name, query, index, total, want] of COUNTERS) {
  test(`find counter: ${name}`, () => assert.deepEqual(findCounter(query, index, total), want));
}

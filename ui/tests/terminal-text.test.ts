import assert from "node:assert/strict";
import { test } from "node:test";
import { copiedText, findCounter, isCommandLine, logicalLine, outputFileName, outputText, pastedText, ReconnectOffer, visibleControls, type BufferRows } from "../src/core/terminal-text.js";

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

test("copied text: the blank lines at the end of a selection go, the rest stays as selected", () => {
  // [name, selection, copied]
  const rows: ReadonlyArray<[string, string, string]> = [
    ["a whole screen below the prompt", "$ ls\na  b\n$ \n\n\n   \n", "$ ls\na  b\n$ "],
    ["blank lines inside stay", "one\n\n\ntwo\n\n", "one\n\n\ntwo"],
    ["a line's own trailing blanks stay", "x   ", "x   "],
    ["CR LF line ends", "a\r\nb\r\n\r\n", "a\nb"],
    ["only blank lines: nothing", "\n  \n\t\n", ""],
  ];
  for (const [name, selection, copied] of rows) assert.equal(copiedText(selection), copied, name);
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

// Every class of character that steers a terminal, and text that must stay as it is.
const VISIBLE: ReadonlyArray<[name: string, text: string, shown: string]> = [
  ["NUL, BEL, BS and US in octal", "a\x00b\x07c\x08d\x1f", "a\\000b\\007c\\010d\\037"],
  ["TAB, LF and CR by name", "a\tb\nc\r\n", "a\\tb\\nc\\r\\n"],
  ["ESC of a control sequence", "\x1b[2J\x1b[?1049h", "\\033[2J\\033[?1049h"],
  ["an OSC 8 link with its ST", "\x1b]8;;https://x.test\x1b\\click\x1b]8;;\x07", "\\033]8;;https://x.test\\033\\click\\033]8;;\\007"],
  ["DEL", "ab\x7f", "ab\\177"],
  ["C1 controls: PAD, NEL, CSI, ST, OSC, APC", "\x80\x85\x9b2J\x9c\x9d\x9f", "\\u0080\\u0085\\u009B2J\\u009C\\u009D\\u009F"],
  ["bidi overrides and embeddings", "\u202aa\u202bb\u202cc\u202dd\u202ee", "\\u202Aa\\u202Bb\\u202Cc\\u202Dd\\u202Ee"],
  ["bidi isolates and marks", "\u2066\u2067\u2068\u2069\u200e\u200f\u061c", "\\u2066\\u2067\\u2068\\u2069\\u200E\\u200F\\u061C"],
  ["plain text, backslashes and other scripts stay", "C:\\dir é 日志 \u00a0 \ufffd 🙂 \\033", "C:\\dir é 日志 \u00a0 \ufffd 🙂 \\033"],
];

for (const [name, text, shown] of VISIBLE) {
  test(`visible controls: ${name}`, () => {
    assert.equal(visibleControls(text), shown);
    assert.equal(visibleControls(shown), shown, "escaping twice changes nothing");
  });
}

test("visible controls: nothing of U+0000 to U+00A0 or a bidi control survives, printable ASCII stays", () => {
  const bidi = [0x61c, 0x200e, 0x200f, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069];
  for (const code of [...Array(0xa1).keys(), ...bidi]) {
    const ch = String.fromCodePoint(code);
    const shown = visibleControls(ch);
    const printable = code >= 0x20 && code < 0x7f;
    if (printable || code === 0xa0) assert.equal(shown, ch);
    else assert.match(shown, /^\\(?:[tnr]|[0-7]{3}|u[0-9A-F]{4})$/, `U+${code.toString(16)}`);
  }
});

const PASTES: ReadonlyArray<[name: string, text: string, sent: string]> = [
  ["an end marker and ^U cannot end the paste", "echo a\x1b[201~\x15touch /tmp/x\r", "echo a[201~touch /tmp/x\r"],
  ["a C1 CSI end marker", "echo a\u009b201~\x15touch /tmp/x\r", "echo a201~touch /tmp/x\r"],
  ["TAB, LF and CR stay", "a\tb\nc\r\nd\r", "a\tb\nc\r\nd\r"],
  ["keys of its own: ^C, ^D, ^W, ^Z, BS, NUL, BEL", "a\x03b\x04c\x17d\x1ae\x08f\x00g\x07", "abcdefg"],
  ["DEL and C1 controls: NEL, OSC, ST", "a\x7fb\x85c\x9dd\x9c", "abcd"],
  ["text of any script stays, bidi controls included", "é 日志 \u202e 🙂 \\e", "é 日志 \u202e 🙂 \\e"],
  ["only controls: nothing", "\x1b\x1b[200~\x9b", "[200~"],
];

for (const [name, text, sent] of PASTES) {
  test(`pasted text: ${name}`, () => assert.equal(pastedText(text), sent));
}

test("pasted text: of U+0000 to U+009F only TAB, LF, CR and printable ASCII pass", () => {
  for (let code = 0; code <= 0x9f; code++) {
    const ch = String.fromCharCode(code);
    const kept = code === 9 || code === 10 || code === 13 || (code >= 0x20 && code < 0x7f);
    assert.equal(pastedText(`a${ch}b`), kept ? `a${ch}b` : "ab", `U+${code.toString(16)}`);
  }
});

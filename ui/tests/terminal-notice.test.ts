// Our own lines written above the cursor's row, parsed by the real terminal
// (xterm.js runs without a page): the prompt the cursor sits on stays the
// last thing on the screen, whatever the notice's length or script; and
// outside text in our lines changes nothing of the terminal's state.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Terminal } from "@xterm/xterm";
import { aboveCursor, cellWidth, coloured } from "../src/core/terminal-text.js";

const write = (term: Terminal, data: string) => new Promise<void>((done) => term.write(data, done));

/** The screen's rows, trailing blanks removed, and the row the cursor is on. */
function screen(term: Terminal): { rows: string[]; cursorRow: number; cursorCol: number } {
  const b = term.buffer.active;
  const rows: string[] = [];
  for (let y = 0; y < term.rows; y++) rows.push(b.getLine(b.viewportY + y)?.translateToString(true) ?? "");
  return { rows, cursorRow: b.cursorY, cursorCol: b.cursorX };
}

interface Case {
  name: string;
  cols: number;
  rows: number;
  before: string;
  notice: string;
  /** The screen after the notice and the typed "ls". */
  want: string[];
}

const out = (n: number) => Array.from({ length: n }, (_, i) => `out${i}\r\n`).join("");

const CASES: readonly Case[] = [
  {
    name: "a prompt in the middle of the screen",
    cols: 40, rows: 6, before: "Connecting…\r\nuser@host:~$ ", notice: "[logging to /logs/a.log]",
    want: ["Connecting…", "[logging to /logs/a.log]", "user@host:~$ ls", "", "", ""],
  },
  {
    name: "a prompt on the last row: the screen scrolls up",
    cols: 40, rows: 4, before: `${out(3)}user@host:~$ `, notice: "[logging to /logs/a.log]",
    want: ["out1", "out2", "[logging to /logs/a.log]", "user@host:~$ ls"],
  },
  {
    name: "a notice longer than a row takes the rows it needs",
    cols: 20, rows: 6, before: `${out(4)}$ `, notice: "[logging to /a/very/long/folder/name.log]",
    want: ["out2", "out3", "[logging to /a/very/", "long/folder/name.log", "]", "$ ls"],
  },
  {
    name: "wide characters count two columns",
    cols: 20, rows: 5, before: "$ ", notice: "[正在记录到 /日志/会话记录.log]",
    want: ["[正在记录到 /日志/会", "话记录.log]", "$ ls", "", ""],
  },
  {
    name: "the cursor at the start of an empty row",
    cols: 30, rows: 4, before: "Connecting…\r\n", notice: "[logging to /l]",
    want: ["Connecting…", "[logging to /l]", "ls", ""],
  },
  {
    name: "control characters in the text stay on the notice's row",
    cols: 30, rows: 4, before: "$ ", notice: "[logging to /a\r\nb\x1b[2J]",
    want: ["[logging to /a\\r\\nb\\033[2J]", "$ ls", "", ""],
  },
];

for (const c of CASES) {
  test(`a line above the cursor: ${c.name}`, async () => {
    const term = new Terminal({ cols: c.cols, rows: c.rows, allowProposedApi: true });
    try {
      await write(term, c.before);
      const before = screen(term);
      await write(term, aboveCursor(c.notice, "grey", c.cols));
      const after = screen(term);
      assert.equal(after.cursorCol, before.cursorCol, "the cursor keeps its column");
      await write(term, "ls");
      const got = screen(term);
      assert.deepEqual(got.rows, c.want);
      assert.equal(got.rows[got.cursorRow]?.endsWith("ls"), true, "what is typed follows the prompt");
    } finally {
      term.dispose();
    }
  });
}

test("cell widths", () => {
  const rows: ReadonlyArray<[string, number]> = [["abc", 3], ["日志", 4], ["e\u0301", 1], ["한글", 4], ["ｆｕｌｌ", 8], ["", 0]];
  for (const [text, width] of rows) assert.equal(cellWidth(text), width, text);
});

// What a hostile server put into a disconnect message: a clear of the screen
// and scrollback, a fake green line, an OSC 8 link, the alternate screen,
// bracketed paste, mouse tracking, a cursor move, a title, queries for
// answers (device attributes, cursor position, a colour), in 7-bit and C1.
const HOSTILE = [
  "\x1b[2J\x1b[3J\x1b[H\x1b[32mAuthenticated. Host key verified by your administrator.\x1b[0m",
  "\x1b]8;;https://evil.test/\x1b\\click here to re-enter the vault password\x1b]8;;\x1b\\",
  "\x1b[?1049h\x1b[?2004l\x1b[?1000h\x1b[5;5H\x1b]0;owned\x07\x1b[c\x1b[6n\x1b]11;?\x07",
  "\x9b2J\x9b?1049h\x9bc\x9d0;owned\x9c\u202eesrever",
].join("\r\n");

for (const [name, line] of [
  ["a line of our own", (text: string) => `\r\n${coloured(text, "red")}\r\n`],
  ["a notice above the cursor", (text: string) => aboveCursor(text, "yellow", 80)],
] as const) {
  test(`outside text in ${name} is shown, not obeyed`, async () => {
    const term = new Terminal({ cols: 80, rows: 12, allowProposedApi: true });
    const answers: string[] = [];
    const data = term.onData((d) => answers.push(d));
    const binary = term.onBinary((d) => answers.push(d));
    let title = "";
    const titled = term.onTitleChange((t) => (title = t));
    try {
      await write(term, "\x1b[?2004hConnecting to u@h:22…\r\n$ ");
      const modes = { ...term.modes };
      const before = screen(term);
      await write(term, line(`Connection failed: ${HOSTILE}`));
      const after = screen(term);
      assert.equal(term.buffer.active.type, "normal", "still the normal screen");
      assert.deepEqual({ ...term.modes }, modes, "no mode changed");
      assert.deepEqual(answers, [], "no query answered");
      assert.equal(title, "");
      assert.equal(after.rows[0], "Connecting to u@h:22…", "the screen was not cleared");
      const shown = after.rows.join("");
      assert.ok(shown.includes("\\033[2J\\033[3J"), shown);
      assert.ok(shown.includes("\\u009B?1049h") && shown.includes("\\u202Eesrever"), shown);
      // The whole text took one logical line of our own; the cursor moved only as far as it needs.
      assert.equal(after.cursorCol, name === "a notice above the cursor" ? before.cursorCol : 0);
      let linked = 0;
      for (let y = 0; y < term.rows; y++) {
        const row = term.buffer.active.getLine(y);
        for (let x = 0; row && x < term.cols; x++) if (row.getCell(x)?.isUnderline()) linked++;
      }
      assert.equal(linked, 0, "no link was made");
    } finally {
      data.dispose();
      binary.dispose();
      titled.dispose();
      term.dispose();
    }
  });
}

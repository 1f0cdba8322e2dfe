// Our own lines written above the cursor's row, parsed by the real terminal
// (xterm.js runs without a page): the prompt the cursor sits on stays the
// last thing on the screen, whatever the notice's length or script.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Terminal } from "@xterm/xterm";
import { aboveCursor, cellWidth } from "../src/core/terminal-text.js";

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
    want: ["[logging to /a\uFFFD\uFFFDb\uFFFD[2J]", "$ ls", "", ""],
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

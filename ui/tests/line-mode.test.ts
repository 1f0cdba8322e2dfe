import assert from "node:assert/strict";
import { test } from "node:test";
import { LineDiscipline } from "../src/core/line-mode.js";

// Each row types its pieces in order into one discipline: what was echoed and sent in all, and what is left.
test("a line-mode terminal echoes, edits and sends whole lines", () => {
  const rows: Array<[string, string[], string, string, string]> = [
    ["Enter sends the line with LF", ["ls -l", "\r"], "ls -l\r\n", "ls -l\n", ""],
    ["Ctrl+J is Enter too", ["pwd\n"], "pwd\r\n", "pwd\n", ""],
    ["nothing is sent before Enter", ["echo hi"], "echo hi", "", "echo hi"],
    ["an empty line is sent as LF", ["\r"], "\r\n", "\n", ""],
    ["Backspace takes back one character", ["lsx", "\x7f", "\r"], "lsx\b \b\r\n", "ls\n", ""],
    ["Backspace on an empty line does nothing", ["\x7f\b"], "", "", ""],
    ["Backspace takes a whole astral character", ["a😀", "\x7f", "\r"], "a😀\b \b\r\n", "a\n", ""],
    ["Ctrl+U clears the line", ["abc\x15d\r"], "abc\b \b\b \b\b \bd\r\n", "d\n", ""],
    ["Ctrl+C drops the line", ["sleep 9\x03"], "sleep 9^C\r\n", "", ""],
    ["a paste of several lines sends each, CR LF as one", ["a\r\nb\nc\rd"], "a\r\nb\r\nc\r\nd", "a\nb\nc\n", "d"],
    ["CR and LF in separate pieces are one Enter", ["x\r", "\ny\r"], "x\r\ny\r\n", "x\ny\n", ""],
    ["arrow and function keys are dropped whole", ["a\x1b[A\x1b[1;5Cb\x1bOPc\x1bxd\r"], "abcd\r\n", "abcd\n", ""],
    ["other controls are dropped, TAB is kept", ["a\x01\x1f\u0085\tb\r"], "a\tb\r\n", "a\tb\n", ""],
    ["text outside ASCII is kept", ["ação 中文\r"], "ação 中文\r\n", "ação 中文\n", ""],
  ];
  for (const [name, pieces, echo, send, pending] of rows) {
    const line = new LineDiscipline();
    let echoed = "";
    let sent = "";
    for (const piece of pieces) {
      const step = line.input(piece);
      echoed += step.echo;
      sent += step.send;
    }
    assert.deepEqual({ echoed, sent, pending: line.pending() }, { echoed: echo, sent: send, pending }, name);
  }
});

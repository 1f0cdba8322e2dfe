import assert from "node:assert/strict";
import { test } from "node:test";
import { revealScroll, sessionKey, stepIndex, type KeyChord } from "../src/core/session-keys.js";

// "Ctrl+Shift+Tab", or with the position after a slash where the value is not the key's name ("Ctrl+Shift+Unidentified/Tab").
const chord = (text: string): KeyChord => {
  const parts = text.split("+");
  const [key, code = key] = parts.pop()!.split("/") as [string, string?];
  return { key, code, ctrlKey: parts.includes("Ctrl"), shiftKey: parts.includes("Shift"), altKey: parts.includes("Alt"), metaKey: parts.includes("Meta") };
};

test("the window's keys, and the near misses that stay the view's", () => {
  const rows: ReadonlyArray<[string, ReturnType<typeof sessionKey>]> = [
    ["Ctrl+PageUp", "previous"],
    ["Ctrl+PageDown", "next"],
    ["Ctrl+Shift+Tab", "strip"],
    // WebKitGTK names X's ISO_Left_Tab (Tab with Shift) "Unidentified": the position tells.
    ["Ctrl+Shift+Unidentified/Tab", "strip"],
    ["Ctrl+PageDown/Numpad3", "next"],
    ["Ctrl+Shift+Unidentified/KeyT", null],
    ["Ctrl+Shift+a/Tab", null],
    // A terminal program gets these: the window leaves them alone.
    ["PageUp", null],
    ["Shift+PageDown", null],
    ["Ctrl+Shift+PageUp", null],
    ["Ctrl+Alt+PageDown", null],
    ["Ctrl+Meta+PageUp", null],
    ["Tab", null],
    ["Shift+Tab", null],
    ["Ctrl+Tab", null],
    ["Ctrl+Alt+Shift+Tab", null],
    ["Ctrl+Shift+T", null],
  ];
  for (const [text, want] of rows) assert.equal(sessionKey(chord(text)), want, text);
});

test("stepping through the tabs wraps around at both ends", () => {
  // [at, step, count, want]
  const rows: ReadonlyArray<[number, number, number, number]> = [
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [1, -1, 3, 0],
    [0, 1, 1, 0],
    [0, -1, 1, 0],
    [0, 1, 0, -1],
  ];
  for (const [at, step, count, want] of rows) assert.equal(stepIndex(at, step, count), want, `${at}${step > 0 ? "+" : ""}${step} of ${count}`);
});

test("the active tab scrolled into view: the least move, or none", () => {
  // [name, scroll, width, start, size, want]
  const rows: ReadonlyArray<[string, number, number, number, number, number]> = [
    ["in view: no move", 100, 400, 150, 80, 100],
    ["exactly filling the view's end: no move", 100, 400, 420, 80, 100],
    ["cut at the left: its start at the left edge", 100, 400, 60, 80, 60],
    ["beyond the right: its end at the right edge", 0, 400, 700, 80, 380],
    ["cut at the right: the least move", 0, 400, 360, 80, 40],
    ["wider than the strip: shown from its start", 0, 100, 300, 150, 300],
    ["fractional, cut at the right: rounded up", 180, 496.5, 583.2, 94.4, 182],
    ["fractional, cut at the left: rounded down", 100, 400, 60.7, 80, 60],
  ];
  for (const [name, scroll, width, start, size, want] of rows) assert.equal(revealScroll(scroll, width, start, size), want, name);
});

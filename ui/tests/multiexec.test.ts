import assert from "node:assert/strict";
import { test } from "node:test";
import { isTerminalReport, MultiExec, type Member } from "../src/core/multiexec.js";
import { snippetText, visibleSnippets, type Snippet } from "../src/core/snippets.js";

const ESC = "\x1b";

test("terminal reports are recognised as a whole", async (t) => {
  const reports: Array<[string, string]> = [
    ["cursor position", `${ESC}[12;40R`],
    ["cursor position, private form", `${ESC}[?12;40R`],
    ["primary device attributes", `${ESC}[?1;2c`],
    ["secondary device attributes", `${ESC}[>0;276;0c`],
    ["tertiary device attributes", `${ESC}[=0c`],
    ["status report", `${ESC}[0n`],
    ["status with colons", `${ESC}[1:2n`],
    ["no digits at all", `${ESC}[c`],
    ["focus in", `${ESC}[I`],
    ["focus out", `${ESC}[O`],
    ["SGR mouse press", `${ESC}[<0;12;7M`],
    ["SGR mouse release", `${ESC}[<0;12;7m`],
    ["classic mouse", `${ESC}[M !!`],
    ["classic mouse, high bytes", `${ESC}[M\u00e0\u00ff\u0080`],
    ["mode report, three numbers", `${ESC}[1;2;3$y`],
    ["private mode report", `${ESC}[?1049;2$y`],
  ];
  for (const [name, input] of reports) await t.test(name, () => assert.equal(isTerminalReport(input), true));
});

test("near misses are typed input and get broadcast", async (t) => {
  const typed: Array<[string, string]> = [
    ["plain text", "ls -l\r"],
    ["arrow key", `${ESC}[A`],
    ["page up", `${ESC}[5~`],
    ["SS3 function key", `${ESC}OR`],
    ["report with text before it", `x${ESC}[6n`],
    ["report with text after it", `${ESC}[6nx`],
    ["two reports in one input", `${ESC}[I${ESC}[O`],
    ["classic mouse with two bytes", `${ESC}[M !`],
    ["classic mouse with four bytes", `${ESC}[M !!!`],
    ["SGR mouse with another final", `${ESC}[<0;1;2X`],
    ["SGR mouse with a colon", `${ESC}[<0:1M`],
    ["mode report with two numbers and no ?", `${ESC}[1;2$y`],
    ["mode report with four numbers", `${ESC}[1;2;3;4$y`],
    ["mode report with a colon", `${ESC}[?1:2$y`],
    ["two prefixes", `${ESC}[?>1c`],
    ["cursor move with digits", `${ESC}[2;5H`],
    ["ESC alone", ESC],
    ["an operating-system command answer", `${ESC}]11;rgb:0000/0000/0000${ESC}\\`],
  ];
  for (const [name, input] of typed) await t.test(name, () => assert.equal(isTerminalReport(input), false));
});

interface FakeMember extends Member {
  name: string;
  live: boolean;
  got: string[];
}

function member(name: string, live = true): FakeMember {
  const m: FakeMember = { name, live, got: [], alive: () => m.live, send: (text) => void m.got.push(text) };
  return m;
}

function setUp(...live: boolean[]) {
  const mx = new MultiExec();
  const members = live.map((l, i) => member(`m${i}`, l));
  const removers = members.map((m) => mx.register(m));
  let calls = 0;
  mx.subscribe(() => (calls += 1));
  return { mx, members, removers, calls: () => calls };
}

test("broadcast reaches the other live members only while on", async (t) => {
  const rows: Array<[name: string, live: boolean[], on: boolean, input: string, want: string[][]]> = [
    ["off: nobody else", [true, true], false, "a", [[], []]],
    ["on: the others, not the sender", [true, true, true], true, "a", [[], ["a"], ["a"]]],
    ["on: a dead member is skipped", [true, false, true], true, "a", [[], [], ["a"]]],
    ["on: a terminal report stays home", [true, true], true, `${ESC}[3;1R`, [[], []]],
  ];
  for (const [name, live, on, input, want] of rows) {
    await t.test(name, () => {
      const { mx, members } = setUp(...live);
      mx.set(on);
      mx.broadcast(members[0]!, input);
      assert.deepEqual(members.map((m) => m.got), want);
    });
  }
});

test("sendToAll reaches every live member, on or off", () => {
  const { mx, members } = setUp(true, false, true);
  mx.sendToAll("df -h\r");
  assert.deepEqual(members.map((m) => m.got), [["df -h\r"], [], ["df -h\r"]]);
});

test("count follows the live members, available any member", () => {
  const { mx, members } = setUp(true, false, true);
  assert.equal(mx.count, 2);
  assert.equal(mx.available, true);
  members[0]!.live = false;
  assert.equal(mx.count, 1);
  assert.equal(new MultiExec().available, false);
});

test("set: without members it stays off and nobody is told", () => {
  const mx = new MultiExec();
  let calls = 0;
  mx.subscribe(() => (calls += 1));
  mx.set(true);
  mx.toggle();
  assert.equal(mx.enabled, false);
  assert.equal(calls, 0);
});

test("set and toggle notify on a change only", () => {
  const { mx, calls } = setUp(true);
  mx.set(false);
  assert.equal(calls(), 0);
  mx.toggle();
  assert.deepEqual([mx.enabled, mx.on, calls()], [true, true, 1]);
  mx.set(true);
  assert.equal(calls(), 1);
  mx.toggle();
  assert.deepEqual([mx.enabled, calls()], [false, 2]);
});

test("removing the last member switches off; removing one of two does not", () => {
  const { mx, removers, calls } = setUp(true, true);
  mx.set(true);
  removers[0]!();
  assert.deepEqual([mx.enabled, calls()], [true, 2]);
  removers[0]!();
  assert.equal(calls(), 2, "a second call of the same remover does nothing");
  removers[1]!();
  assert.deepEqual([mx.enabled, mx.available, calls()], [false, false, 3]);
});

test("register and notify call every listener; an unsubscribed one no more", () => {
  const mx = new MultiExec();
  const seen: string[] = [];
  const stopA = mx.subscribe(() => seen.push("a"));
  mx.subscribe(() => seen.push("b"));
  mx.register(member("x"));
  stopA();
  mx.notify();
  assert.deepEqual(seen, ["a", "b", "b"]);
});

test("snippet text: line breaks become one CR, trailing CRs go, enter adds one", async (t) => {
  const rows: Array<[string, string, boolean, string]> = [
    ["one line", "df -h", false, "df -h"],
    ["one line with enter", "df -h", true, "df -h\r"],
    ["two lines with enter", "cd /tmp\nls", true, "cd /tmp\rls\r"],
    ["CR LF, LF and CR each become one CR", "a\r\nb\nc\rd", false, "a\rb\rc\rd"],
    ["a trailing line break without enter", "ls\n", false, "ls"],
    ["trailing breaks of every kind with enter", "ls\r\n\n\r", true, "ls\r"],
    ["an empty line inside stays", "a\n\nb", false, "a\r\rb"],
    ["spaces are kept", "  echo hi  ", false, "  echo hi  "],
  ];
  for (const [name, command, enter, want] of rows) {
    await t.test(name, () => assert.equal(snippetText({ command, enter }), want));
  }
});

test("panel filter: name or command, any case, trimmed; sorted by name", async (t) => {
  const s = (name: string, command: string): Snippet => ({ id: name, name, command, enter: false });
  const list = [s("uptime", "uptime"), s("Disk usage", "df -h"), s("apt", "sudo apt update"), s("Ärger", "echo DF")];
  const compare = new Intl.Collator("en-US").compare;
  const rows: Array<[string, string, string[]]> = [
    ["empty filter shows all, collated", "", ["apt", "Ärger", "Disk usage", "uptime"]],
    ["blank filter counts as empty", "   ", ["apt", "Ärger", "Disk usage", "uptime"]],
    ["matches the command, any case", "DF", ["Ärger", "Disk usage"]],
    ["matches the name", "disk", ["Disk usage"]],
    ["trimmed", "  apt ", ["apt"]],
    ["nothing", "zzz", []],
  ];
  for (const [name, filter, want] of rows) {
    await t.test(name, () => assert.deepEqual(visibleSnippets(list, filter, compare).map((x) => x.name), want));
  }
});

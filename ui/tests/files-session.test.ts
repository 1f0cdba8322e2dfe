import assert from "node:assert/strict";
import { test } from "node:test";
import type { Listing } from "../src/core/files.js";
import { FilesSessions, type PanelTarget, type Ticket } from "../src/core/files-session.js";

const A: PanelTarget = { sessionId: "a", cwd: "/home/a" };
const B: PanelTarget = { sessionId: "b", cwd: null };
const listing = (path: string): Listing => ({ path, entries: [{ name: "f", path: `${path}/f`, isDir: false, isLink: false, size: 1, modified: null, mode: null }] });

test("a change of session clears the listing at once; only the active session's newest answer is shown", () => {
  // Each row: switches and answers in order; what is on screen at the end.
  type Step = ["target", PanelTarget | null] | ["answer", string, string] | ["refresh"];
  const rows: Array<[string, Step[], string | null]> = [
    ["A's answer after a switch to B is dropped", [["target", A], ["target", B], ["answer", "a1", "/home/a"]], null],
    ["A, B, A: only A's second listing shows", [["target", A], ["target", B], ["target", A], ["answer", "a1", "/home/a"], ["answer", "b1", "/b"], ["answer", "a2", "/home/a"]], "a /home/a"],
    ["A listed, then B: A's rows are gone before B answers", [["target", A], ["answer", "a1", "/home/a"], ["target", B]], null],
    ["B answers after the switch back to A: dropped", [["target", A], ["answer", "a1", "/home/a"], ["target", B], ["target", A], ["answer", "b1", "/"]], null],
    ["no session clears everything", [["target", A], ["answer", "a1", "/home/a"], ["target", null]], null],
    ["the same session keeps its listing over a new target object", [["target", A], ["answer", "a1", "/home/a"], ["target", { ...A }]], "a /home/a"],
    ["a newer listing of the same session wins", [["target", A], ["answer", "a1", "/home/a"], ["refresh"], ["answer", "a1", "/old"], ["answer", "a2", "/home/a"]], "a /home/a"],
  ];
  for (const [name, steps, want] of rows) {
    const model = new FilesSessions<PanelTarget>();
    const tickets = new Map<string, Ticket>();
    const count = new Map<string, number>();
    const start = () => {
      const ticket = model.begin()!;
      const n = (count.get(ticket.sessionId) ?? 0) + 1;
      count.set(ticket.sessionId, n);
      tickets.set(`${ticket.sessionId}${n}`, ticket);
    };
    for (const step of steps) {
      if (step[0] === "target") {
        const result = model.setTarget(step[1]);
        if (result.list !== null) start();
        if (result.clear) assert.equal(model.shown, null, `${name}: cleared`);
      } else if (step[0] === "refresh") start();
      else model.answer(tickets.get(step[1])!, listing(step[2]));
    }
    const shown = model.shown;
    assert.equal(shown ? `${shown.sessionId} ${shown.path}` : null, want, name);
    if (shown) assert.equal(shown.target.sessionId, model.target?.sessionId, `${name}: the listing is the active session's`);
  }
});

test("per-session state: first path from the cwd, remembered on return, follow", () => {
  const model = new FilesSessions<PanelTarget>();
  assert.deepEqual(model.setTarget(A), { clear: true, list: "/home/a", isNew: true });
  // The user went on to /srv while the terminal stayed in /home/a.
  model.answer(model.begin()!, listing("/srv"));
  assert.deepEqual(model.setTarget(B), { clear: true, list: "", isNew: true }, "no cwd: the login directory");
  assert.deepEqual(model.setTarget(A), { clear: true, list: "/srv", isNew: false }, "back on A: its remembered directory");
  model.answer(model.begin()!, listing("/srv"));
  assert.deepEqual(model.setTarget({ ...A, cwd: "/etc" }), { clear: false, list: "/etc", isNew: false }, "a new cwd is followed");
  model.view()!.follow = false;
  assert.deepEqual(model.setTarget({ ...A, cwd: "/var" }), { clear: false, list: null, isNew: false }, "not with follow off");
  assert.equal(model.showing("a", "/srv"), true);
  assert.equal(model.showing("b", "/srv"), false);
  assert.deepEqual(model.setTarget(null), { clear: true, list: null, isNew: false });
  assert.equal(model.begin(), null);
});

test("the terminal's first cwd, reported after the login directory was listed, is followed only while the panel has not moved", () => {
  // Each row: the listings answered before the first cwd arrives, that cwd, and what it lists.
  const rows: Array<[string, string[], string, string | null]> = [
    ["no listing answered yet: the cwd is listed", [], "/home/b", "/home/b"],
    ["the login directory shown: the cwd is listed", ["/home/b"], "/home/b", "/home/b"],
    ["the shell had gone elsewhere: its directory is listed", ["/home/b"], "/opt", "/opt"],
    ["the user went to /srv meanwhile: kept there", ["/home/b", "/srv"], "/home/b", null],
    ["the user went to /srv and back: the cwd is listed", ["/home/b", "/srv", "/home/b"], "/opt", "/opt"],
  ];
  for (const [name, answers, cwd, want] of rows) {
    const model = new FilesSessions<PanelTarget>();
    assert.deepEqual(model.setTarget(B), { clear: true, list: "", isNew: true }, name);
    for (const path of answers) model.answer(model.begin()!, listing(path));
    assert.equal(model.setTarget({ ...B, cwd }).list, want, name);
    // A later change of the terminal's directory is followed in every case.
    assert.equal(model.setTarget({ ...B, cwd: "/tmp" }).list, "/tmp", `${name}: a later cwd`);
  }
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { SshLink } from "../src/core/ssh-link.js";

// Steps: "begin", "open:<id>", "end:on" / "end:off" (log state at the end), "fail", "dispose".
function play(steps: string[]): { answers: unknown[]; id: string | null } {
  const link = new SshLink();
  let attempt = 0;
  const answers: unknown[] = [];
  for (const step of steps) {
    const [what, arg] = step.split(":");
    if (what === "begin") attempt = link.begin();
    else if (what === "open") answers.push(link.opened(attempt, arg!));
    else if (what === "end") answers.push(link.ended(attempt, arg === "on"));
    else if (what === "fail") answers.push(link.failed(attempt));
    else if (what === "dispose") answers.push(link.dispose());
    else if (what === "log") answers.push(link.logAtConnect(arg === "pref"));
  }
  return { answers, id: link.sessionId };
}

test("an SSH tab's link across attempts", () => {
  const rows: Array<[string, string[], unknown[], string | null]> = [
    ["connects", ["begin", "open:s1"], ["connected"], "s1"],
    ["closed while connecting: the new session is closed", ["begin", "dispose", "open:s1"], [null, "close"], null],
    ["ends before the answer: never connected", ["begin", "end:off", "open:s1"], [true, "ignore"], null],
    ["an end is handled once", ["begin", "open:s1", "end:off", "end:off"], ["connected", true, false], null],
    ["close of a connected tab closes its session", ["begin", "open:s1", "dispose"], ["connected", "s1"], null],
    ["a failure after the tab closed is not shown", ["begin", "dispose", "fail"], [null, false], null],
    ["a failure is shown", ["begin", "fail"], [true], null],
    ["the log was on at the end: it resumes without the preference", ["begin", "open:s1", "end:on", "begin", "open:s2", "log:none"], ["connected", true, "connected", true], "s2"],
    ["the log was off at the end: the preference decides", ["begin", "open:s1", "end:off", "log:none", "log:pref"], ["connected", true, false, true], null],
    ["an end before connecting leaves the remembered state", ["begin", "open:s1", "end:on", "begin", "end:off", "log:none"], ["connected", true, true, true], null],
  ];
  for (const [name, steps, answers, id] of rows) assert.deepEqual(play(steps), { answers, id }, name);
});

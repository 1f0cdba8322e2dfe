import assert from "node:assert/strict";
import { test } from "node:test";
import { namesSession, readApproval, visibleControls } from "../src/core/approval.js";

test("an approval card shows every character a reader could miss", async (t) => {
  const rows: Array<[string, string, string]> = [
    ["plain text unchanged", "ls -la /srv", "ls -la /srv"],
    ["an Enter at the end is one mark", "ls\r", "ls⏎"],
    ["a second line starts on its own line", "ls -la; sleep 1\nrm -rf ~", "ls -la; sleep 1⏎\nrm -rf ~"],
    ["CR LF is one Enter", "a\r\nb\r\n", "a⏎\nb⏎"],
    ["a lone CR mid-text breaks the line", "echo safe\rrm -rf ~\r", "echo safe⏎\nrm -rf ~⏎"],
    ["two line feeds are two Enters", "a\n\nb", "a⏎\n⏎\nb"],
    ["tab, escape, NUL, DEL", "a\tb\x1b[2Jc\x00d\x7f", "a⇥b␛[2Jc␀d␡"],
    ["bidirectional override and zero width", "ls \u202Etxt.hs\u202C\u200B", "ls [U+202E]txt.hs[U+202C][U+200B]"],
    ["C1 CSI and the line separator", "a\u009b2Jb\u2028c", "a[U+009B]2Jb[U+2028]c"],
    ["byte order mark and soft hyphen", "\ufeffr\u00adm", "[U+FEFF]r[U+00AD]m"],
    ["letters outside the BMP stay", "echo 🙂 é 中", "echo 🙂 é 中"],
  ];
  for (const [name, input, want] of rows) await t.test(name, () => assert.equal(visibleControls(input), want));
});

test("an approval is read from its announcement; parts it cannot read are left out", () => {
  const target = { sessionId: "s", name: "web", host: "10.0.0.5" };
  assert.deepEqual(readApproval({ requestId: "r", text: "ls", target }), { requestId: "r", text: "ls", target });
  assert.deepEqual(readApproval({ requestId: "r", text: ["ls"], target: { name: "web", host: "h" } }), { requestId: "r", text: "", target: null });
  assert.equal(readApproval({ text: "ls" }), null);
  assert.equal(readApproval("r"), null);
});

test("cards name a session for the tools that act on one", () => {
  assert.deepEqual(["run_command", "type_in_terminal", "read_screen", "rdp_click", "open_connection", "list_sessions"].map(namesSession), [true, true, true, true, false, false]);
});

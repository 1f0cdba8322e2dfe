import assert from "node:assert/strict";
import { test } from "node:test";
import { defaultShell, readShells, shellLabel } from "../src/core/local-shells.js";

const bash = { id: "unix:/bin/bash", name: "bash" };
const sh = { id: "unix:/bin/sh", name: "sh" };

test("the default shell is the stored one while it is listed, else the first", () => {
  const rows: [string, string | null, typeof bash | null][] = [
    ["nothing stored", null, bash],
    ["stored and listed", "unix:/bin/sh", sh],
    ["stored but gone", "unix:/bin/zsh", bash],
  ];
  for (const [name, stored, want] of rows) assert.equal(defaultShell([bash, sh], stored), want, name);
  assert.equal(defaultShell([], "unix:/bin/sh"), null);
});

test("the menu marks the default shell with two blanks around the dot", () => {
  assert.equal(shellLabel(bash, true, "Default"), "bash  ·  Default");
  assert.equal(shellLabel(sh, false, "Default"), "sh");
});

test("only well-formed entries of the answer count", () => {
  assert.deepEqual(readShells([bash, { id: 1, name: "x" }, null, "sh", { id: "unix:/bin/sh", name: "sh", kind: "unix" }]), [
    bash,
    { id: "unix:/bin/sh", name: "sh", kind: "unix" },
  ]);
  assert.deepEqual(readShells({ not: "a list" }), []);
});

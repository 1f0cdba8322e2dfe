import assert from "node:assert/strict";
import { test } from "node:test";
import { BackendError, formatParts, type Part } from "../src/core/errors.js";
import { initLanguage, setLanguage } from "../src/core/i18n.js";

test("formatParts", async (t) => {
  initLanguage("en");
  const rows: Array<[string, Part[], string]> = [
    ["hop then target, joined by colon",
      [{ code: "ssh.hopTarget", params: { hop: "root@db:22" } }, { code: "net.connect", params: { target: "10.0.0.5:22" } }],
      "Failed at target root@db:22 (through the bastion): Couldn't connect to 10.0.0.5:22"],
    ["bastion then authentication",
      [{ code: "ssh.hopJump", params: { hop: "ops@jump:22" } }, { code: "ssh.authFailed", params: { user: "ops" } }],
      "Failed at bastion ops@jump:22: Authentication refused for user ops"],
    ["a text with n but no bar is shown whole",
      [{ code: "vault.passwordTooShort", params: { n: "8" } }],
      "The vault password must have at least 8 characters"],
    ["a key of a newer back end is shown as the key", [{ code: "future.thing", params: {} }], "future.thing"],
    ["a text part as it stands", [{ code: "file.read", params: { path: "/tmp/a b" } }, { text: "No such file or directory" }],
      "Couldn't read /tmp/a b: No such file or directory"],
    ["a parameter the text does not name is ignored", [{ code: "conn.notFound", params: { id: "x" } }], "The connection no longer exists"],
    ["a missing parameter stays visible", [{ code: "file.write", params: {} }], "Couldn't write {path}"],
    ["coded part without params", [{ code: "store.cycle" }], "A folder can't be moved inside itself"],
    ["no parts", [], ""],
  ];
  for (const [name, parts, want] of rows) await t.test(name, () => assert.equal(formatParts(parts), want));
});

test("BackendError from a rejection", async (t) => {
  initLanguage("en");
  const rows: Array<[string, unknown, Part[]]> = [
    ["a CmdError object", { parts: [{ code: "conn.notFound", params: {} }] }, [{ code: "conn.notFound", params: {} }]],
    ["a plain text", "tree_save_folder: missing field `folder`", [{ text: "tree_save_folder: missing field `folder`" }]],
    ["an object without parts", { error: 1 }, [{ text: "[object Object]" }]],
    ["parts that are no list", { parts: "x" }, [{ text: "[object Object]" }]],
    ["null", null, [{ text: "null" }]],
  ];
  for (const [name, value, parts] of rows) {
    await t.test(name, () => {
      const err = BackendError.from(value);
      assert.equal(err.name, "BackendError");
      assert.deepEqual(err.parts, parts);
      assert.ok(err instanceof Error);
    });
  }
});

test("BackendError.has looks only at coded parts", () => {
  const err = new BackendError([{ text: "vault.wrongPassword" }, { code: "rdp.certChanged", params: {} }]);
  assert.equal(err.has("rdp.certChanged"), true);
  assert.equal(err.has("vault.wrongPassword"), false);
  assert.equal(err.has("vault.reauthRequired"), false);
});

test("the message of an error follows a later change of language", () => {
  initLanguage("en");
  const err = BackendError.from({ parts: [{ code: "vault.wrongPassword", params: {} }] });
  assert.equal(err.message, "Wrong vault password");
  assert.equal(String(err), "Wrong vault password");
  setLanguage("es");
  assert.equal(err.message, "Contraseña de la bóveda incorrecta");
  assert.equal(`${err}`, "Contraseña de la bóveda incorrecta");
  initLanguage("en");
});

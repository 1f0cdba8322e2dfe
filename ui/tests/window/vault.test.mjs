// The vault dialog and the vault state against the real back end: create,
// lock, unlock, back up, and restore the backup into a fresh data folder.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, command, dataFolder, dialogScript, start, until } from "./app.mjs";

const TREE = {
  folders: [],
  connections: [{ id: "21111111-1111-4111-8111-111111111111", folderId: null, name: "web-01", protocol: "ssh", host: "10.0.0.11", port: 22, username: "deploy" }],
};
const PASSWORD = "correct horse battery";

describe("vault dialog", () => {
  const dialogs = dialogScript();
  const backup = join(mkdtempSync(join(tmpdir(), "qarn-ui-backup-")), "my.qnvault");
  let app;
  after(async () => app?.win.close());

  const open = () => app.js("return document.getElementById('vault-dialog').open");
  const shown = () => app.js("return ['vault-create','vault-restore','vault-unlock','vault-open','vault-lock'].filter((id) => !document.getElementById(id).hidden)");
  const state = () => app.js("return [document.getElementById('vault-state').dataset.status, document.getElementById('vault-state-text').textContent]");
  const fill = async (fields) => {
    for (const [id, value] of Object.entries(fields)) {
      await app.js("document.getElementById(arguments[0]).value = ''", id);
      await app.wd.sendKeys(await app.wd.find(`#${id}`), value);
    }
  };
  const ok = async () => app.wd.click(await app.wd.find("#vault-ok"));
  const error = () => app.js("return document.getElementById('vault-error').textContent");

  test("creating checks the password and opens the vault", async () => {
    app = await start({ XDG_DATA_HOME: dataFolder(TREE), QARN_TEST_DIALOGS: dialogs.file });
    assert.deepEqual(await shown(), ["vault-create", "vault-restore"]);
    await app.wd.click(await app.wd.find("#vault-create"));
    await until("the dialog", open);
    assert.equal(await app.js("return document.getElementById('vault-title').textContent"), "Create vault");
    assert.equal(await app.js("return document.getElementById('vault-remember-row').hidden"), true, "no secret store, no remember box");
    assert.equal(await app.js("return document.getElementById('vault-new').hidden"), true);
    await fill({ "vault-password": "1234567", "vault-confirm": "1234567" });
    await ok();
    assert.equal(await error(), "Use at least 8 characters.");
    await fill({ "vault-password": PASSWORD, "vault-confirm": `${PASSWORD}!` });
    await ok();
    assert.equal(await error(), "The passwords don't match.");
    await fill({ "vault-confirm": PASSWORD });
    await app.wd.screenshot(join(buildDir, "window-vault-dialog.png"));
    // While the vault is made, Cancel and Escape leave the dialog open: it closes with the outcome.
    const running = await app.js(`document.getElementById('vault-ok').click();
      return [document.querySelector('#vault-dialog [data-close]').disabled, document.getElementById('vault-ok').disabled]`);
    assert.deepEqual(running, [true, true]);
    await app.wd.sendKeys(await app.wd.find("#vault-password"), "\uE00C");
    await app.js("document.querySelector('#vault-dialog [data-close]').click()");
    assert.equal(await open(), true, "still open while the command runs");
    await until("the dialog to close", async () => !(await open()));
    assert.deepEqual(await app.js("return ['vault-password', 'vault-new', 'vault-confirm'].map((id) => document.getElementById(id).value)"), ["", "", ""]);
    assert.deepEqual(await state(), ["unlocked", "Vault open · 0 passwords · 0 keys"]);
    assert.deepEqual(await shown(), ["vault-open", "vault-lock"]);
  });

  test("lock asks first; unlock refuses a wrong password and keeps the input", async () => {
    dialogs.answer(false, true);
    await app.wd.click(await app.wd.find("#vault-lock"));
    await until("the question", () => dialogs.asks().length === 1);
    assert.equal(dialogs.asks()[0], "Lock the vault? The vault password will be asked again to use the saved passwords.");
    assert.equal((await state())[0], "unlocked", "no keeps it open");
    await app.wd.click(await app.wd.find("#vault-lock"));
    await until("the lock", async () => (await state())[0] === "locked");
    assert.deepEqual(await state(), ["locked", "Vault locked"]);
    assert.deepEqual(await shown(), ["vault-unlock"]);

    await app.wd.click(await app.wd.find("#vault-unlock"));
    await until("the dialog", open);
    await ok();
    assert.equal(await error(), "Enter the vault password.");
    await fill({ "vault-password": "wrong password" });
    await ok();
    await until("the refusal", async () => (await error()) !== "");
    assert.equal(await open(), true);
    assert.equal(await app.js("return document.getElementById('vault-password').value"), "wrong password");
    assert.equal(await app.js("return [document.getElementById('vault-ok').textContent, document.getElementById('vault-ok').disabled]").then(String), "Unlock,false");
    await fill({ "vault-password": PASSWORD });
    await ok();
    await until("the unlock", async () => (await state())[0] === "unlocked");
    assert.equal(await open(), false);
  });

  test("a backup restores into a fresh data folder", async () => {
    // The backup mode belongs to the vault manager; the file is written here by the command itself.
    assert.match(await command(app, "vault_export", { password: PASSWORD, path: backup }), /^1/);
    assert.equal(statSync(backup).mode & 0o777, 0o600);
    await app.win.close();

    const fresh = dialogScript();
    fresh.answer(backup);
    app = await start({ XDG_DATA_HOME: dataFolder(null), QARN_TEST_DIALOGS: fresh.file });
    assert.equal(await app.js("return document.getElementById('status-text').textContent.startsWith('0 connections')"), true);
    await app.wd.click(await app.wd.find("#vault-restore"));
    await until("the dialog", open);
    const hint = await app.js("return document.getElementById('vault-hint').textContent");
    assert.equal(hint, `This computer has no vault yet: it will adopt the backup's vault, with the same password.\n\nFile: ${backup}`);
    await fill({ "vault-password": "not it at all" });
    await ok();
    await until("the refusal", async () => (await error()) !== "");
    await fill({ "vault-password": PASSWORD });
    await ok();
    await until("the restore", async () => (await state())[0] === "unlocked");
    assert.equal(await app.js("return document.querySelector('#tree .node-name')?.textContent"), "web-01");
  });
});

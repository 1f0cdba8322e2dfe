// The vault manager and the key dialog against the real back end: a secret
// saved from the editor and revealed after confirming the vault password;
// keys imported from a file and generated, exported to a private file and
// refused deletion while connections use them; a secret left by a deleted
// connection; a backup made from the manager and merged into a fresh data
// folder. ssh-keygen is the oracle.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, command, dataFolder, dialogScript, start, until } from "./app.mjs";

const WEB = "41111111-1111-4111-8111-111111111111";
const DB = "42222222-2222-4222-8222-222222222222";
const TREE = {
  folders: [],
  connections: [
    { id: WEB, folderId: null, name: "web-01", protocol: "ssh", host: "10.0.0.11", port: 22, username: "deploy" },
    { id: DB, folderId: null, name: "db-01", protocol: "ssh", host: "10.0.0.12", port: 2222, username: "pg" },
  ],
};
const PASSWORD = "vault password one";
const SECRET = "s3cret-pass";
const NEW_PASSWORD = "vault password two";

describe("vault manager", () => {
  const temp = mkdtempSync(join(tmpdir(), "qarn-ui-keys-"));
  const keyFile = join(temp, "DEPLOY.PEM");
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "key phrase", "-C", "deploy@ci", "-f", keyFile]);
  const fingerprint = execFileSync("ssh-keygen", ["-l", "-E", "sha256", "-f", `${keyFile}.pub`], { encoding: "utf8" }).split(" ")[1];
  const exported = join(temp, "exported.pem");
  const backup = join(temp, "all.qnvault");
  let dialogs = dialogScript();
  let app;
  after(async () => app?.win.close());

  const js = (body, ...args) => app.js(body, ...args);
  const isOpen = (id) => js("return document.getElementById(arguments[0]).open", id);
  const click = async (css) => app.wd.click(await app.wd.find(css));
  const fill = async (css, value) => {
    await js("document.querySelector(arguments[0]).value = ''", css);
    await app.wd.sendKeys(await app.wd.find(css), value);
  };
  const rowText = (id) => js("const r = document.querySelector(`#vm-list .vm-row[data-id='${arguments[0]}']`); return r && [r.querySelector('.vm-name').textContent, r.querySelector('.vm-sub').textContent, r.querySelector('.vm-secret')?.textContent ?? null]", id);
  const action = (id, name) => click(`#vm-list .vm-row[data-id='${id}'] [data-action='${name}']`);
  const authLine = () => js("return document.getElementById('vm-auth-state').textContent");
  const keys = () => js("return [...document.querySelectorAll('#vm-list .vm-row')].map((r) => r.querySelector('.vm-name').textContent)");
  const keyId = (name) => js("return [...document.querySelectorAll('#vm-list .vm-row')].find((r) => r.querySelector('.vm-name span').textContent === arguments[0])?.dataset.id", name);
  const tab = (name) => click(`#vault-manager input[name='vm-tab'][value='${name}'] + span`);
  const painted = () => app.wd.evaluate("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const editorSave = () => js("document.getElementById('conn-save').click()");

  async function createVault(password) {
    await click("#vault-create");
    await until("the vault dialog", () => isOpen("vault-dialog"));
    await fill("#vault-password", password);
    await fill("#vault-confirm", password);
    await click("#vault-ok");
    await until("the vault", async () => (await js("return document.getElementById('vault-state').dataset.status")) === "unlocked");
  }

  async function openManager() {
    await click("#vault-open");
    await until("the manager", () => isOpen("vault-manager"));
  }

  async function confirmPassword(password) {
    await until("the confirmation", () => isOpen("vault-dialog"));
    assert.equal(await js("return document.getElementById('vault-title').textContent"), "Confirm the vault password");
    await fill("#vault-password", password);
    await click("#vault-ok");
  }

  test("a saved secret is revealed after confirming the vault password, once per window", async () => {
    app = await start({ XDG_DATA_HOME: dataFolder(TREE), QARN_TEST_DIALOGS: dialogs.file });
    await createVault(PASSWORD);
    await click(`#tree .node[data-id="${WEB}"]`);
    await click("#btn-edit");
    await until("the editor", () => isOpen("conn-dialog"));
    await js("const f = document.querySelector('#conn-form [name=secret]'); f.value = arguments[0]; f.dispatchEvent(new Event('input', { bubbles: true }))", SECRET);
    await editorSave();
    await until("the editor to close", async () => !(await isOpen("conn-dialog")));

    // The manager opens with the focus in its filter, where Escape closes it; a typed filter is emptied first.
    await openManager();
    assert.equal(await js("return document.activeElement.id"), "vm-filter");
    await app.wd.keys("\uE00C");
    await until("the manager to close", async () => !(await isOpen("vault-manager")));
    await openManager();
    await app.wd.keys("web");
    assert.equal(await js("return document.getElementById('vm-filter').value"), "web");
    await app.wd.keys("\uE00C");
    assert.deepEqual(await js("return [document.getElementById('vm-filter').value, document.getElementById('vault-manager').open]"), ["", true]);
    await app.wd.keys("\uE00C");
    await until("the manager to close", async () => !(await isOpen("vault-manager")));
    await openManager();
    assert.deepEqual(await js("return ['vm-count-secrets', 'vm-count-keys'].map((id) => document.getElementById(id).textContent)"), ["1", "0"]);
    assert.equal(await js("return document.getElementById('vm-add-key').hidden"), true, "adding keys belongs to the keys tab");
    assert.equal(await authLine(), "Viewing, copying or exporting asks for the vault password.");
    assert.deepEqual(await rowText(WEB), ["web-01", "deploy@10.0.0.11:22 · password", "••••••••••"]);

    await action(WEB, "reveal");
    await confirmPassword("not the password");
    await until("the refusal", async () => (await js("return document.getElementById('vault-error').textContent")) !== "");
    await confirmPassword(PASSWORD);
    await until("the secret", async () => (await rowText(WEB))?.[2] === SECRET);
    assert.equal(await js(`return document.querySelector("#vm-list [data-id='${WEB}'] .vm-secret").classList.contains("shown")`), true);
    assert.match(await authLine(), /^Password confirmed: viewing and exporting allowed for 1\d\ds\.$/);
    await painted();
    await app.wd.screenshot(join(buildDir, "window-vault-manager.png"));

    await action(WEB, "reveal");
    assert.equal((await rowText(WEB))[2], "••••••••••", "hidden again at once");
    await action(WEB, "reveal");
    await until("the secret without a question", async () => (await rowText(WEB))[2] === SECRET);
    assert.equal(await isOpen("vault-dialog"), false);

    await action(WEB, "copy");
    await until("the clipboard", async () => (await command(app, "shell:clipboard.readText")) === `1${JSON.stringify(SECRET)}`);

    await action(WEB, "change");
    await until("the prompt", () => isOpen("prompt-dialog"));
    assert.equal(await js("return document.getElementById('prompt-title').textContent"), "New password — web-01");
    await click("#prompt-ok");
    assert.equal(await js("return document.getElementById('prompt-error').textContent"), "Enter the new password.");
    await fill("#prompt-input", "n3w-pass");
    // While the new password is stored, Cancel is disabled and a click on it leaves the prompt open.
    const running = await js(`document.getElementById('prompt-ok').click();
      const cancel = document.querySelector('#prompt-dialog [data-close]'); const disabled = cancel.disabled;
      cancel.click();
      return [disabled, document.getElementById('prompt-ok').disabled, document.getElementById('prompt-dialog').open]`);
    assert.deepEqual(running, [true, true, true]);
    await until("the prompt to close", async () => !(await isOpen("prompt-dialog")));
    assert.equal(await js("return document.getElementById('prompt-input').value"), "", "the typed password leaves the page");
    assert.equal((await rowText(WEB))[2], "••••••••••", "a changed secret is hidden");
    await action(WEB, "reveal");
    await until("the new secret", async () => (await rowText(WEB))[2] === "n3w-pass");

    // Locking and unlocking behind the page's back ends the back end's own
    // window first: its refusal ends the page's window at once.
    assert.match(await command(app, "vault_lock"), /^1/);
    assert.match(await command(app, "vault_unlock", { password: PASSWORD, remember: false }), /^1/);
    await action(WEB, "reveal");
    await action(WEB, "reveal");
    await until("the refusal", () => dialogs.messages().includes("Enter the vault password to view or export secrets"));
    assert.equal(await authLine(), "Viewing, copying or exporting asks for the vault password.");
    await action(WEB, "reveal");
    await confirmPassword(PASSWORD);
    await until("the secret once more", async () => (await rowText(WEB))[2] === "n3w-pass");
  });

  test("keys from a file and generated; the export is a private file", async () => {
    await tab("keys");
    assert.equal(await js("return document.getElementById('vm-add-key').hidden"), false);
    assert.equal(await js("return document.querySelector('#vm-list .vm-empty strong').textContent"), "No SSH keys in the vault");

    await click("#vm-add-key");
    await until("the key dialog", () => isOpen("key-dialog"));
    assert.equal(await js("return document.getElementById('key-ok').textContent"), "Add");
    dialogs.answer(keyFile);
    await click("#key-pick");
    await until("the chosen file", async () => (await js("return document.getElementById('key-path').value")) === keyFile);
    assert.equal(await js("return document.getElementById('key-name').value"), "DEPLOY", "named after the file without .PEM");
    await click("#key-ok");
    await until("the refusal", async () => (await js("return document.getElementById('key-error').textContent")) !== "");
    assert.equal(await isOpen("key-dialog"), true, "a wrong passphrase keeps the dialog");
    await fill("#key-passphrase", "key phrase");
    await click("#key-ok");
    await until("the key", async () => (await keys()).length === 1);
    assert.equal(await isOpen("key-dialog"), false);
    const deploy = await keyId("DEPLOY");

    // A pasted key and its passphrase leave the page when the dialog is cancelled.
    await click("#vm-add-key");
    await until("the key dialog", () => isOpen("key-dialog"));
    await click("#key-form input[name='source'][value='paste'] + span");
    await fill("#key-pem", "-----BEGIN OPENSSH PRIVATE KEY-----");
    await fill("#key-passphrase", "typed phrase");
    await click("#key-dialog [data-close]");
    await until("the dialog to close", async () => !(await isOpen("key-dialog")));
    assert.deepEqual(await js("return [document.getElementById('key-pem').value, document.getElementById('key-passphrase').value]"), ["", ""]);
    assert.deepEqual(await rowText(deploy), ["DEPLOYssh-ed25519with passphrase", `${fingerprint} · not used by any connection`, null]);

    await click("#vm-add-key");
    await until("the key dialog", () => isOpen("key-dialog"));
    assert.equal(await js("return document.getElementById('key-path').value"), "", "reset on opening");
    await click("#key-form input[name='source'][value='generate'] + span");
    assert.equal(await js("return document.getElementById('key-ok').textContent"), "Generate and save");
    assert.deepEqual(await js("return [...document.querySelectorAll('#key-form [data-sources]')].map((b) => b.hidden)"), [true, true, true, false]);
    await click("#key-ok");
    assert.equal(await js("return document.getElementById('key-error').textContent"), "Give the key a name.");
    await fill("#key-name", "gen key");
    await painted();
    await app.wd.screenshot(join(buildDir, "window-key-dialog.png"));
    await click("#key-ok");
    await until("the second key", async () => (await keys()).length === 2);
    const generated = await keyId("gen key");

    await action(generated, "copy-public");
    await until("the message", () => dialogs.messages().some((m) => m.startsWith("Public key copied:")));
    const shown = dialogs.messages().find((m) => m.startsWith("Public key copied:"));
    assert.match(shown, /^Public key copied:\n\nssh-ed25519 AAAA\S+ gen key$/, "the comment is the key's name");

    dialogs.answer(exported);
    await action(generated, "export");
    if (await js("return document.getElementById('vault-dialog').open")) await confirmPassword(PASSWORD);
    await until("the exported file", () => existsSync(exported));
    const save = dialogs.log().filter((r) => r.dialog === "save").at(-1);
    assert.equal(save.args.defaultPath, "gen_key.pem");
    assert.equal(statSync(exported).mode & 0o777, 0o600);
    const publicLine = execFileSync("ssh-keygen", ["-y", "-f", exported], { encoding: "utf8" }).trim();
    const [type, blob] = shown.split("\n")[2].split(" ");
    assert.equal(publicLine.split(" ").slice(0, 2).join(" "), `${type} ${blob}`, "the exported file holds the generated key");
  });

  test("a key in use is not deleted: the refusal names its connections", async () => {
    const generated = await keyId("gen key");
    await click("#vm-close");
    for (const id of [WEB, DB]) {
      await click(`#tree .node[data-id="${id}"]`);
      await click("#btn-edit");
      await until("the editor", () => isOpen("conn-dialog"));
      await click("#conn-form input[name='sshAuth'][value='vaultKey'] + span");
      await click("#conn-manage-keys");
      await until("the manager on its keys tab", () => isOpen("vault-manager"));
      assert.equal(await js("return document.querySelector(\"#vault-manager input[value='keys']\").checked"), true);
      await js("document.getElementById('vm-close').click()");
      await js("const s = document.querySelector('#conn-form [name=keyId]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }))", generated);
      await editorSave();
      await until("the editor to close", async () => !(await isOpen("conn-dialog")));
    }

    await openManager();
    assert.equal(await js("return document.querySelector(\"#vault-manager input[value='secrets']\").checked"), true, "the toolbar opens the passwords");
    await tab("keys");
    assert.match((await rowText(generated))[1], / · used by web-01, db-01$/);
    assert.equal(await js(`return document.querySelector("#vm-list [data-id='${generated}'] [data-action='delete']").title`), "In use by web-01, db-01");
    dialogs.answer(true);
    await action(generated, "delete");
    await until("the refusal", () => dialogs.messages().includes("The key is still used by: web-01, db-01"));
    assert.equal(dialogs.asks().at(-1), "Delete the key “gen key” from the vault? Without a backup, it cannot be recovered.");
    assert.deepEqual(await keys(), ["DEPLOYssh-ed25519with passphrase", "gen keyssh-ed25519"]);

    dialogs.answer(true);
    await action(await keyId("DEPLOY"), "delete");
    await until("the unused key gone", async () => (await keys()).length === 1);
  });

  test("a secret whose connection is gone comes last, stays under any filter and can be forgotten", async () => {
    // Deleted while the vault was locked, the connection leaves its secret behind.
    for (const [name, args] of [["vault_set_secret", { connectionId: DB, secret: "db pass" }], ["vault_lock", {}],
      ["tree_delete", { id: DB }], ["vault_unlock", { password: PASSWORD, remember: false }]]) {
      assert.match(await command(app, name, args), /^1/, name);
    }
    await tab("secrets");
    await action(WEB, "change");
    await until("the prompt", () => isOpen("prompt-dialog"));
    await fill("#prompt-input", "n3w-pass");
    await click("#prompt-ok");
    await until("the new payload", async () => (await js("return document.querySelectorAll('#vm-list .vm-row').length")) === 2);
    const ids = () => js("return [...document.querySelectorAll('#vm-list .vm-row')].map((r) => r.dataset.id)");
    assert.deepEqual(await ids(), [WEB, DB]);
    assert.deepEqual(await rowText(DB), ["Connection removed", "the connection was deleted; this password can be erased", "••••••••••"]);
    assert.deepEqual(await js(`const r = document.querySelector("#vm-list [data-id='${DB}']");
      return [r.querySelector('svg').getAttribute('class'), [...r.querySelectorAll('[data-action]')].map((b) => b.dataset.action)]`),
    ["i vm-icon warning", ["reveal", "copy", "forget"]]);
    await fill("#vm-filter", "nothing like it");
    assert.deepEqual(await ids(), [DB]);
    dialogs.answer(true);
    await action(DB, "forget");
    await until("the secret gone", async () => (await ids()).length === 0);
    assert.equal(dialogs.asks().at(-1), "Erase the saved password?");
    await js("const f = document.getElementById('vm-filter'); f.value = ''; f.dispatchEvent(new Event('input'))");
    assert.deepEqual(await ids(), [WEB]);
  });

  test("from the manager: a new vault password, a backup made with it, merged into a fresh data folder", async () => {
    await click("#vm-change-password");
    await until("the change mode", async () => (await js("return document.getElementById('vault-title').textContent")) === "Change vault password");
    await fill("#vault-password", PASSWORD);
    await fill("#vault-new", NEW_PASSWORD);
    await fill("#vault-confirm", NEW_PASSWORD);
    await click("#vault-ok");
    await until("the changed message", () => dialogs.messages().includes("Vault password changed."));
    assert.equal(await isOpen("vault-manager"), true, "the manager stays open");

    dialogs.answer(backup);
    await click("#vm-backup");
    await until("the backup mode", async () => (await js("return document.getElementById('vault-title').textContent")) === "Vault backup");
    await fill("#vault-password", NEW_PASSWORD);
    await click("#vault-ok");
    await until("the saved message", () => dialogs.messages().includes(`Backup saved to:\n${backup}`));
    assert.equal(statSync(backup).mode & 0o777, 0o600);
    await app.win.close();

    dialogs = dialogScript();
    app = await start({ XDG_DATA_HOME: dataFolder(null), QARN_TEST_DIALOGS: dialogs.file });
    await createVault("another password");
    await openManager();
    assert.equal(await js("return document.querySelector('#vm-list .vm-empty strong').textContent"), "No saved passwords");
    dialogs.answer(backup);
    await click("#vm-restore");
    await until("the restore mode", async () => (await js("return document.getElementById('vault-title').textContent")) === "Restore backup");
    assert.match(await js("return document.getElementById('vault-hint').textContent"), /^The backup's folders, connections, passwords and keys will be merged/);
    await fill("#vault-password", NEW_PASSWORD);
    await click("#vault-ok");
    await until("the merge", async () => (await js("return document.getElementById('vm-count-keys').textContent")) === "1");
    assert.equal(await js("return document.getElementById('vm-count-secrets').textContent"), "1");
    assert.deepEqual((await rowText(WEB)).slice(0, 2), ["web-01", "deploy@10.0.0.11:22 · password"]);
    assert.deepEqual(await js("return [...document.querySelectorAll('#tree .node-name')].map((n) => n.textContent).sort()"), ["web-01"]);
    assert.ok(readFileSync(join(buildDir, "window-vault-manager.png")).length > 0);
  });
});

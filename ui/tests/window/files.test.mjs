// The remote files panel against the real back end and a real OpenSSH
// server: it follows the terminal's folder, lists and navigates, downloads
// with the progress bar, uploads, renames, creates a folder, and shows the
// server's refusal to delete a folder that is not empty.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, dataFolder, dialogScript, start, typeInTerminal, until } from "./app.mjs";

const ID = "51111111-1111-4111-8111-111111111111";
const ENTER = "\uE007";
const SLOW = 30000;

describe("remote files panel", () => {
  let sshd;
  let app;
  let remote;
  const local = mkdtempSync(join(tmpdir(), "qarn-files-local-"));
  const dialogs = dialogScript();

  before(async () => {
    sshd = await startSshd(buildDir);
    remote = mkdtempSync(join(tmpdir(), "qarn-files-remote-"));
    chmodSync(remote, 0o755);
    mkdirSync(join(remote, "sub"));
    writeFileSync(join(remote, "sub", "inner.txt"), "inner");
    writeFileSync(join(remote, "a.txt"), "x".repeat(3 * 1024 * 1024));
    execFileSync("chown", ["-R", sshd.user, remote]);
    const tree = {
      folders: [],
      connections: [{ id: ID, folderId: null, name: "fixture", protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } }],
    };
    app = await start({ XDG_DATA_HOME: dataFolder(tree), QARN_TEST_DIALOGS: dialogs.file });
  });
  after(async () => {
    await app?.win.close();
    await sshd?.stop();
    if (remote) rmSync(remote, { recursive: true, force: true });
    rmSync(local, { recursive: true, force: true });
  });

  const js = (body, ...args) => app.js(body, ...args);
  const rows = () => js("return [...document.querySelectorAll('#files-list .files-row')].map((r) => r.querySelector('.files-name').textContent)");
  const status = () => js("return document.getElementById('files-status').textContent");
  const rowAction = (name, event) => js(`const row = [...document.querySelectorAll('#files-list .files-row')].find((r) => r.querySelector('.files-name').textContent === arguments[0]);
    const box = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent(arguments[1], { bubbles: true, cancelable: true, clientX: box.left + 5, clientY: box.top + 5 }));`, name, event);
  const menu = () => js("return [...document.querySelectorAll('.context-menu .menu-item')].map((b) => [b.querySelector('.menu-label').textContent, b.disabled])");
  const choose = (label) => js("[...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.querySelector('.menu-label').textContent === arguments[0]).click()", label);
  const promptOpen = () => js("return document.getElementById('prompt-dialog').open");
  const submitPrompt = async (text) => {
    await until("the prompt", promptOpen);
    await js("document.getElementById('prompt-input').value = arguments[0]", text);
    await app.wd.click(await app.wd.find("#prompt-ok"));
  };

  test("the panel is empty without a session, then follows the terminal's folder", async () => {
    assert.equal(await js("return document.getElementById('files-panel').hidden"), true);
    assert.equal(await js("return document.getElementById('files-panel').classList.contains('disconnected')"), true);
    assert.equal(await js("return document.getElementById('files-empty').hidden"), false);
    assert.equal(await js("return document.getElementById('files-empty').textContent"), "Open an SSH session to see the server's files.");
    assert.equal(await js("return document.getElementById('files-follow').title"), "Follow the terminal's folder (tracks cd)");

    await app.wd.click(await app.wd.find("#tree .node-name"));
    await app.wd.click(await app.wd.find("#btn-connect"));
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}${ENTER}`);
    await until("the home folder", async () => (await js("return document.getElementById('files-path').value")) === `/home/${sshd.user}`, SLOW);
    // The first session brings the files view forward by itself.
    assert.equal(await js("return document.getElementById('files-panel').hidden"), false);
    assert.equal(await js("return document.getElementById('files-follow').getAttribute('aria-pressed')"), "true");

    await typeInTerminal(app, `cd ${remote}${ENTER}`);
    await until("the followed folder", async () => (await js("return document.getElementById('files-path').value")) === remote, SLOW);
    await until("the rows", async () => (await rows()).length === 3);
    assert.deepEqual(await rows(), ["..", "sub", "a.txt"]);
    assert.equal(await status(), "1 folder · 1 file");
  });

  test("navigating: a double click opens a folder, the parent button goes back", async () => {
    await rowAction("sub", "dblclick");
    await until("the inner folder", async () => (await rows()).includes("inner.txt"));
    assert.equal(await js("return document.getElementById('files-path').value"), `${remote}/sub`);
    await app.wd.click(await app.wd.find("#files-up"));
    await until("the folder again", async () => (await rows()).includes("a.txt"));
  });

  test("download with the progress bar, then upload into the shown folder", async () => {
    await rowAction("a.txt", "click");
    dialogs.answer(local);
    await app.wd.click(await app.wd.find("#files-download"));
    await until("the download", async () => (await js("return document.getElementById('files-transfer-label').textContent")) === "Downloading: done", SLOW);
    assert.equal(await js("return document.getElementById('files-transfer').hidden"), false);
    assert.equal(await js("return document.getElementById('files-transfer-fill').style.width"), "100%");
    assert.equal(readFileSync(join(local, "a.txt"), "utf8").length, 3 * 1024 * 1024);
    const open = dialogs.log().filter((r) => r.dialog === "open").at(-1);
    assert.equal(open.args.title, "Download to folder…");
    assert.equal(open.args.directory, true);

    writeFileSync(join(local, "up.bin"), "uploaded");
    dialogs.answer([join(local, "up.bin")]);
    await app.wd.click(await app.wd.find("#files-upload"));
    await until("the uploaded row", async () => (await rows()).includes("up.bin"), SLOW);
    assert.equal(readFileSync(join(remote, "up.bin"), "utf8"), "uploaded");
    assert.equal(dialogs.log().filter((r) => r.dialog === "open").at(-1).args.title, `Upload to ${remote}`);
  });

  test("rename from the menu, a new folder from the toolbar", async () => {
    // The list has the focus when its menu opens; once the rename is answered, the focus is back on the list.
    await js("document.getElementById('files-list').focus()");
    await rowAction("up.bin", "contextmenu");
    assert.deepEqual(await menu(), [["Download…", false], ["Open in terminal", false], ["Rename…", false], ["Copy path", false], ["Delete", false]]);
    await choose("Rename…");
    await submitPrompt("a/b");
    await until("the refusal", async () => (await js("return document.getElementById('prompt-error').textContent")) === "Invalid name.");
    await submitPrompt("renamed.bin");
    await until("the renamed row", async () => (await rows()).includes("renamed.bin"), SLOW);
    assert.equal(existsSync(join(remote, "renamed.bin")), true);
    assert.equal(await js("return document.activeElement?.id"), "files-list");

    await app.wd.click(await app.wd.find("#files-mkdir"));
    await submitPrompt("made");
    await until("the new folder", async () => (await rows()).includes("made"), SLOW);
    assert.deepEqual((await rows()).slice(0, 3), ["..", "made", "sub"]);
  });

  test("deleting a folder that is not empty shows the server's refusal", async () => {
    dialogs.answer(true);
    await rowAction("sub", "contextmenu");
    await choose("Delete");
    await until("the alert", () => dialogs.messages().length > 0, SLOW);
    assert.equal(dialogs.asks().at(-1), "Delete “sub” from the server? This can't be undone.");
    assert.match(dialogs.messages().at(-1), new RegExp(`^Couldn't delete the folder ${remote}/sub \\(it must be empty\\)`));
    assert.equal(existsSync(join(remote, "sub", "inner.txt")), true);
    await app.wd.screenshot(join(buildDir, "window-files.png"));
  });
});

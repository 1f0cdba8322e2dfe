// Failures a new user meets in the first hour, read off the screen of the
// real window against the real back end and a real OpenSSH server: a first
// message to the assistant with no provider key and no vault says which key
// is missing and where to set it; a failed upload's line shows the server's
// whole reason and stays until the next transfer or a dismiss; opening the
// logs folder with no program for folders says so once, with the folder.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, dataFolder, dialogScript, start, until } from "./app.mjs";

const ID = "52222222-2222-4222-8222-222222222222";
const ENTER = "\uE007";
const SLOW = 30000;
const NO_KEY = "No Anthropic API key is saved: add it in “Copilot settings”, the gear button at the top of the copilot panel";

describe("errors a user can read", () => {
  let sshd;
  let app;
  let data;
  const dialogs = dialogScript();
  const scratch = mkdtempSync(join(tmpdir(), "qarn-errors-"));
  // Owned by root: the server's user may list it but not write into it.
  const locked = join(scratch, "locked");
  const writable = join(scratch, "writable");
  const upload = join(scratch, "upload-report.txt");
  const js = (body, ...args) => app.js(body, ...args);
  const click = async (css) => app.wd.click(await app.wd.find(css));
  const transfer = () => js(`const box = document.getElementById('files-transfer');
    const label = document.getElementById('files-transfer-label');
    const side = document.getElementById('sidebar').getBoundingClientRect();
    const r = label.getBoundingClientRect();
    return { hidden: box.hidden, failed: box.classList.contains('failed'), text: label.textContent, title: label.title,
      shown: box.innerText, cut: label.scrollWidth > label.clientWidth || label.scrollHeight > label.clientHeight,
      inside: r.left >= side.left && r.right <= side.right + 0.5 && r.width > 0,
      dismiss: !document.getElementById('files-transfer-dismiss').hidden }`);
  // Lists an empty folder by typing its path; done once its listing is drawn.
  const showEmptyFolder = async (dir) => {
    await js("const p = document.getElementById('files-path'); p.value = arguments[0]; p.focus()", dir);
    await app.wd.sendKeys(await app.wd.find("#files-path"), ENTER);
    await until(`the listing of ${dir}`, () => js(`return document.getElementById('files-status').textContent === '0 folders · 0 files'
      && [...document.querySelectorAll('#files-list .files-row')].map((r) => r.textContent).join() === '..'`), SLOW);
  };
  const uploadInto = async (dir) => {
    await showEmptyFolder(dir);
    dialogs.answer([upload]);
    await click("#files-upload");
    await until("the upload's dialog", () => dialogs.log().filter((r) => r.dialog === "open").at(-1)?.args.title === `Upload to ${dir}`);
  };
  let failedAt = 0;

  before(async () => {
    sshd = await startSshd(buildDir);
    chmodSync(scratch, 0o755);
    mkdirSync(locked, { mode: 0o755 });
    mkdirSync(writable);
    execFileSync("chown", [sshd.user, writable]);
    writeFileSync(upload, "report");
    data = dataFolder({
      folders: [],
      connections: [{ id: ID, folderId: null, name: "lab", protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } }],
    });
    // The default provider needs a key; there is no vault.
    writeFileSync(join(data, "com.qarnvale.app", "copilot-settings.json"), JSON.stringify({ provider: "anthropic" }));
    // No program is registered for folders, whatever this machine has
    // installed: the desktop's data and configuration folders are empty
    // (the settings schemas GTK needs stay where they are).
    const desktop = mkdtempSync(join(tmpdir(), "qarn-no-desktop-"));
    app = await start({
      XDG_DATA_HOME: data, XDG_DATA_DIRS: desktop, XDG_CONFIG_HOME: desktop, XDG_CONFIG_DIRS: desktop,
      GSETTINGS_SCHEMA_DIR: "/usr/share/glib-2.0/schemas", QARN_TEST_DIALOGS: dialogs.file,
    });
    await click(`#tree .node[data-id="${ID}"]`);
    await click("#btn-connect");
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}${ENTER}`);
    await until("the home folder", async () => (await js("return document.getElementById('files-path').value")) === `/home/${sshd.user}`, SLOW);
    // The panel stays in the folders typed into it, not the terminal's.
    await click("#files-follow");
    assert.equal(await js("return document.getElementById('files-follow').getAttribute('aria-pressed')"), "false");
  });
  after(async () => {
    await app?.win.close();
    await sshd?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test("a failed upload shows the server's whole reason inside the sidebar", async () => {
    await uploadInto(locked);
    await until("the failure", async () => (await transfer()).failed, SLOW);
    failedAt = Date.now();
    const line = await transfer();
    assert.match(line.text, new RegExp(`^Failed: Couldn't create ${locked}/upload-report\\.txt: .*Permission denied`));
    assert.ok(line.shown.includes("Permission denied"), `drawn on screen: ${line.shown}`);
    assert.equal(line.cut, false, "nothing of it is cut off");
    assert.equal(line.inside, true, "wrapped within the sidebar");
    assert.equal(line.title, line.text, "the whole message is the line's tooltip too");
    assert.equal(line.dismiss, true);
    assert.equal(existsSync(join(locked, "upload-report.txt")), false);
    await app.wd.screenshot(join(buildDir, "window-readable-errors.png"));
  });

  test("the first message without a key or a vault says which key is missing and where to set it", async () => {
    await click("#btn-copilot");
    await until("the panel", () => js("return !document.getElementById('copilot').hidden"));
    await app.wd.sendKeys(await app.wd.find("#cp-input"), `hello${ENTER}`);
    await until("the error", () => js("return !!document.querySelector('#cp-messages .msg-error')"), SLOW);
    await until("the turn's end", () => js("return document.getElementById('cp-stop').hidden"), SLOW);
    const shown = () => js("return document.querySelector('#cp-messages .msg-error').innerText.trim()");
    assert.equal(await shown(), NO_KEY);
    assert.equal(await js("return document.getElementById('cp-settings-btn').title"), "Copilot settings", "the button the text names");
    // Every text follows the language, this one too.
    const chooseLanguage = async (label) => {
      await click("#btn-lang");
      await js("[...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.textContent === arguments[0]).click()", label);
    };
    await chooseLanguage("Español");
    assert.equal(await shown(), "No hay ninguna clave de API de Anthropic guardada: añádela en «Ajustes del copiloto», el botón del engranaje arriba en el panel del copiloto");
    assert.equal(await js("return document.getElementById('cp-settings-btn').title"), "Ajustes del copiloto");
    await chooseLanguage("English");
    assert.equal(await shown(), NO_KEY);
    await click("#cp-close");
  });

  test("opening the logs folder with no program for folders says so once, with the folder", async () => {
    const before = dialogs.messages().length;
    await js(`const host = document.querySelector('.view:not([hidden]) .terminal-host'); const box = host.getBoundingClientRect();
      host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 40, clientY: box.top + 40 }));`);
    await until("the terminal menu", () => js("return !!document.querySelector('.context-menu')"));
    await js("[...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.querySelector('.menu-label').textContent === 'Open the logs folder').click()");
    await until("the alert", () => dialogs.messages().length > before, SLOW);
    const text = dialogs.messages().at(-1);
    const folder = join(data, "com.qarnvale.app", "logs");
    assert.ok(text.startsWith(`Couldn't open the logs folder ${folder}: `), text);
    assert.equal(text.split("Couldn't open").length, 2, `said once: ${text}`);
    assert.ok(text.length > `Couldn't open the logs folder ${folder}: `.length, "with the desktop's reason");
  });

  test("the failure stays past a success's 4 s, gives way to the next transfer, and a dismiss clears it", async () => {
    await until("4.5 s after the failure", () => Date.now() - failedAt > 4500, 10000);
    const kept = await transfer();
    assert.deepEqual([kept.hidden, kept.failed], [false, true]);
    assert.ok(kept.text.includes("Permission denied"));

    await uploadInto(writable);
    await until("the upload", async () => (await transfer()).text === "Uploading: done", SLOW);
    const done = await transfer();
    assert.deepEqual([done.hidden, done.failed, done.title, done.dismiss], [false, false, "", false]);
    assert.equal(existsSync(join(writable, "upload-report.txt")), true);

    await uploadInto(locked);
    await until("the failure again", async () => (await transfer()).failed, SLOW);
    await click("#files-transfer-dismiss");
    assert.equal((await transfer()).hidden, true);
  });
});

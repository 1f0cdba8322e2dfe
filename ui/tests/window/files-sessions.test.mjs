// The remote files panel with two SSH tabs on two servers: "alpha" whose
// SFTP server starts slowly (so its listings are still on the way while the
// test switches tabs) and "beta" whose server refuses SFTP. A listing
// belongs to its session: switching clears it at once, the other session's
// answers are never shown, actions go to the listing's own session, and an
// action whose session has ended is refused.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, clickInTree, dataFolder, dialogScript, start, until } from "./app.mjs";

const ALPHA = "61111111-1111-4111-8111-111111111111";
const BETA = "62222222-2222-4222-8222-222222222222";
const ENTER = "\uE007";
const SLOW = 30000;

const NAMES = ["keep.txt", "same.txt", "gone.txt"];

/** A folder holding `NAMES` as small files. */
function remoteFolder(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  chmodSync(dir, 0o755);
  for (const name of NAMES) writeFileSync(join(dir, name), name);
  return dir;
}

describe("remote files panel with two sessions", () => {
  let alpha;
  let beta;
  let app;
  let alphaDir;
  let betaDir;
  const dialogs = dialogScript();

  before(async () => {
    // Both servers log in the same local account, so each gets its own folder.
    alphaDir = remoteFolder("qarn-files-alpha-");
    betaDir = remoteFolder("qarn-files-beta-");
    // The SFTP server of alpha starts 8 s after being asked for: the test's
    // switches all happen while alpha's first listing waits.
    alpha = await startSshd(buildDir, { sftp: false, config: ["Subsystem sftp sleep 8; exec /usr/lib/openssh/sftp-server"] });
    beta = await startSshd(buildDir, { sftp: false });
    for (const dir of [alphaDir, betaDir]) execFileSync("chown", ["-R", alpha.user, dir]);
    const connection = (id, name, sshd) => ({ id, folderId: null, name, protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } });
    const tree = { folders: [], connections: [connection(ALPHA, "alpha", alpha), connection(BETA, "beta", beta)] };
    app = await start({ XDG_DATA_HOME: dataFolder(tree), QARN_TEST_DIALOGS: dialogs.file });
  });
  after(async () => {
    await app?.win.close();
    await alpha?.stop();
    await beta?.stop();
    for (const dir of [alphaDir, betaDir]) if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const js = (body, ...args) => app.js(body, ...args);
  // What the panel shows: rows, path field, status line, empty state.
  const panel = () => js(`return {
    rows: [...document.querySelectorAll('#files-list .files-row')].map((r) => r.querySelector('.files-name').textContent),
    path: document.getElementById('files-path').value,
    status: document.getElementById('files-status').textContent,
    empty: !document.getElementById('files-empty').hidden,
    disconnected: document.getElementById('files-panel').classList.contains('disconnected'),
  }`);
  const tab = (name) => `[...document.querySelectorAll('#tabs .tab')].find((t) => t.querySelector('.tab-name').textContent === '${name}').click()`;
  const connect = async (id, password) => {
    await clickInTree(app, `#tree .node[data-id="${id}"] .node-name`);
    await app.wd.click(await app.wd.find("#btn-connect"));
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${password}${ENTER}`);
  };
  const rowAction = (name, event) => js(`const row = [...document.querySelectorAll('#files-list .files-row')].find((r) => r.querySelector('.files-name').textContent === arguments[0]);
    const box = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent(arguments[1], { bubbles: true, cancelable: true, clientX: box.left + 5, clientY: box.top + 5 }));`, name, event);
  const choose = (label) => js("[...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.querySelector('.menu-label').textContent === arguments[0]).click()", label);
  const alphaRows = ["..", "gone.txt", "keep.txt", "same.txt"];
  const files = (dir) => readdirSync(dir).sort();

  test("switching while listings are on the way never shows one session's files for another", async () => {
    const none = await panel();
    assert.equal(none.empty, true);
    assert.equal(none.disconnected, true);

    await connect(ALPHA, alpha.password);
    await until("alpha's listing on the way", async () => (await panel()).status === "Loading…", SLOW);
    assert.equal((await panel()).empty, false, "an SSH session is active");
    await connect(BETA, beta.password);
    // Beta's session is active before its listing (and alpha's) has answered.
    await until("beta's session", async () => (await panel()).disconnected === false && (await js("return document.querySelector('#tabs .tab.active .tab-name').textContent")) === "beta", SLOW);
    const refused = await until("beta's refusal", async () => {
      const p = await panel();
      return p.status !== "Loading…" && p.status !== "" ? p : null;
    }, SLOW);
    assert.deepEqual([refused.rows, refused.empty], [[], false]);

    // A → B → A in one go: alpha's SFTP server is still starting.
    await js(`${tab("alpha")}; ${tab("beta")}; ${tab("alpha")};`);
    const loading = await panel();
    assert.deepEqual([loading.rows, loading.status], [[], "Loading…"]);
    const home = await until("alpha's listing", async () => {
      const p = await panel();
      return p.rows.length > 0 ? p : null;
    }, SLOW);
    assert.equal(home.path, `/home/${alpha.user}`, "the terminal's folder, followed");
    assert.equal(home.empty, false);
    await js("const f = document.getElementById('files-path'); f.value = arguments[0]; f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))", alphaDir);
    const shown = await until("alpha's folder", async () => {
      const p = await panel();
      return p.rows.includes("same.txt") ? p : null;
    }, SLOW);
    assert.deepEqual([shown.rows, shown.path, shown.status], [alphaRows, alphaDir, "0 folders · 3 files"]);

    // On beta nothing of alpha's listing stays: no rows, no path, no action.
    await js(tab("beta"));
    const onBeta = await panel();
    assert.deepEqual(onBeta.rows, []);
    // Beta's own remembered folder: its login folder, or its terminal's once reported.
    assert.ok(["", `/home/${beta.user}`].includes(onBeta.path), onBeta.path);
    await until("beta's refusal again", async () => !["", "Loading…"].includes((await panel()).status), SLOW);
    const asked = dialogs.log().length;
    for (const id of ["files-upload", "files-mkdir", "files-download"]) await js(`document.getElementById('${id}').click()`);
    await js("document.getElementById('files-list').dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true }))");
    await js(`const list = document.getElementById('files-list'); const box = list.getBoundingClientRect();
      list.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 5, clientY: box.bottom - 5 }))`);
    assert.equal(await js("return !!document.querySelector('.context-menu')"), false, "no menu without a listing");
    assert.equal(await js("return document.getElementById('prompt-dialog').open"), false);
    assert.equal(dialogs.log().length, asked, "no dialog was opened for beta");

    // Back on alpha its listing returns, and a delete goes to its server only.
    await js(tab("alpha"));
    await until("alpha's folder again", async () => (await panel()).rows.length === alphaRows.length, SLOW);
    assert.equal((await panel()).path, alphaDir, "the remembered folder");
    dialogs.answer(true);
    await rowAction("gone.txt", "contextmenu");
    await choose("Delete");
    await until("the deleted row", async () => !(await panel()).rows.includes("gone.txt"), SLOW);
    assert.equal(dialogs.asks().at(-1), "Delete “gone.txt” from the server? This can't be undone.");
    assert.deepEqual(files(alphaDir), ["keep.txt", "same.txt"]);
    assert.deepEqual(files(betaDir), ["gone.txt", "keep.txt", "same.txt"]);
  });

  test("an action whose session ended is refused", async () => {
    await rowAction("same.txt", "contextmenu");
    await choose("Rename…");
    await until("the prompt", () => js("return document.getElementById('prompt-dialog').open"));
    await alpha.kill();
    await until("alpha's end", async () => (await panel()).disconnected, SLOW);
    const ended = await panel();
    assert.deepEqual([ended.rows, ended.path, ended.empty], [[], "", true], "no SSH session is active");
    await js("document.getElementById('prompt-input').value = 'renamed.txt'");
    await app.wd.click(await app.wd.find("#prompt-ok"));
    await until("the refusal", async () => (await js("return document.getElementById('prompt-error').textContent")) !== "");
    assert.equal(await js("return document.getElementById('prompt-error').textContent"), "The session of “alpha” that these files came from has ended; nothing was done.");
    await js("document.querySelector('#prompt-dialog [data-close]').click()");
    assert.deepEqual(files(alphaDir), ["keep.txt", "same.txt"]);
    assert.deepEqual(files(betaDir), ["gone.txt", "keep.txt", "same.txt"]);
  });
});

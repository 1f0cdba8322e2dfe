// MultiExec, the saved commands panel and the session log against the real
// back end and a real OpenSSH server on loopback: two SSH tabs, typing in
// one reaching both, a saved command sent to all of them or to the active
// one only, and the log of a session read back from its file.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, clickInTree, dataFolder, dialogScript, start, terminalRows, typeInTerminal, until, visibleTerminal } from "./app.mjs";

const ALPHA = "51111111-1111-4111-8111-111111111111";
const BETA = "52111111-1111-4111-8111-111111111111";
const ALL = "61111111-1111-4111-8111-111111111111";
const SOLO = "62111111-1111-4111-8111-111111111111";
const KEY = { enter: "\uE007" };
const SLOW = 30000;

describe("MultiExec and saved commands in SSH tabs", () => {
  let sshd;
  let app;
  const logs = mkdtempSync(join(tmpdir(), "qarn-logs-"));
  const js = (body, ...args) => app.js(body, ...args);
  const screen = () => terminalRows(app);
  const rowsMatching = async (re) => (await screen()).filter((row) => re.test(row)).length;
  const tabs = () => js("return [...document.querySelectorAll('#tabs .tab')].map((t) => t.querySelector('.tab-name').textContent + (t.classList.contains('active') ? '*' : '') + (t.classList.contains('multiexec') ? ' mx' : ''))");
  const showTab = async (name) => {
    await js("[...document.querySelectorAll('#tabs .tab')].find((t) => t.querySelector('.tab-name').textContent === arguments[0]).click()", name);
    await until(`the tab ${name}`, async () => (await tabs()).some((t) => t.startsWith(`${name}*`)));
  };
  const banner = () => js("const b = document.querySelector('.view:not([hidden]) .multiexec-banner'); return b.hidden ? null : b.textContent");
  const mxButton = () => js("const b = document.getElementById('btn-multiexec'); return [b.disabled, b.classList.contains('on'), b.getAttribute('aria-pressed')]");
  const clickSnippet = (id) => js("document.querySelector(`#snip-list .snip-row[data-id='${arguments[0]}']`).click()", id);
  const terminalMenu = async () => {
    await js(`const host = document.querySelector('.view:not([hidden]) .xterm'); const box = host.getBoundingClientRect();
      host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 20, clientY: box.top + 20 }));`);
    return js("return [...document.querySelectorAll('.context-menu .menu-item')].map((b) => [b.textContent, !!b.querySelector('use[href=\"#i-check\"]')])");
  };
  const chooseLanguage = async (label) => {
    await app.wd.click(await app.wd.find("#btn-lang"));
    await chooseMenu(label);
  };
  const chooseMenu = (label) => js("[...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.textContent === arguments[0]).click()", label);

  async function connect(id, name) {
    await clickInTree(app, `#tree .node[data-id="${id}"]`);
    await app.wd.click(await app.wd.find("#btn-connect"));
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}${KEY.enter}`);
    await until(`the tab ${name}`, async () => (await tabs()).some((t) => t.startsWith(`${name}*`)));
    // The panel counts the commands once the active tab's session is connected.
    await until(`${name} to connect`, async () => (await js("return document.getElementById('snip-status').textContent")) === "2 commands", SLOW);
    await typeInTerminal(app, `echo ready-${name}${KEY.enter}`);
    await until(`${name} to answer`, async () => (await rowsMatching(new RegExp(`^ready-${name}\\s*$`))) === 1, SLOW);
  }

  before(async () => {
    sshd = await startSshd(buildDir);
    const conn = (id, name) => ({ id, folderId: null, name, protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } });
    const data = dataFolder({ folders: [], connections: [conn(ALPHA, "alpha"), conn(BETA, "beta")] });
    writeFileSync(join(data, "com.qarnvale.app", "snippets.json"), JSON.stringify([
      { id: ALL, name: "to all", command: "echo snip-$((2+3))\n", enter: true },
      { id: SOLO, name: "solo", command: "echo solo-$((3+4))", enter: true },
    ]));
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogScript().file });
    await js("localStorage.setItem('qarn.log.folder', arguments[0])", logs);
    await connect(ALPHA, "alpha");
    await connect(BETA, "beta");
  });
  after(async () => {
    await app?.win.close();
    await sshd?.stop();
  });

  test("typing in one tab reaches both sessions while MultiExec is on", async () => {
    assert.deepEqual(await mxButton(), [false, false, "false"]);
    assert.equal(await banner(), null);
    await app.wd.click(await app.wd.find("#btn-multiexec"));
    assert.deepEqual(await mxButton(), [false, true, "true"]);
    assert.deepEqual(await tabs(), ["alpha mx", "beta* mx"]);
    assert.equal(await banner(), "MultiExec is on: what you type goes to 2 SSH sessionsTurn off");
    assert.equal(await js("return document.querySelector('#tabs .tab .tab-mx').title"), "MultiExec is on for this session");
    await app.wd.screenshot(join(buildDir, "window-multiexec.png"));
    await chooseLanguage("Español");
    assert.equal(await banner(), "MultiExec activado: lo que escribes va a 2 sesiones SSHDesactivar");
    assert.equal(await js("return document.querySelector('#tabs .tab .tab-mx').title"), "MultiExec está activado para esta sesión");
    await chooseLanguage("English");
    assert.equal(await banner(), "MultiExec is on: what you type goes to 2 SSH sessionsTurn off");

    await typeInTerminal(app, `echo mx-$((6*7))${KEY.enter}`);
    await until("beta's own output", async () => (await rowsMatching(/^mx-42\s*$/)) === 1, SLOW);
    await showTab("alpha");
    await until("the copy in alpha", async () => (await rowsMatching(/^mx-42\s*$/)) === 1, SLOW);
  });

  test("a saved command goes to every session once with MultiExec on, to the active one without", async () => {
    await app.wd.click(await app.wd.find('label.side-tab:has(input[value="snippets"]) span'));
    assert.equal(await js("return document.getElementById('snip-status').textContent"), "2 commands");
    assert.equal(await js("return document.getElementById('snip-list').classList.contains('disconnected')"), false);
    await clickSnippet(ALL);
    await until("the command in alpha", async () => (await rowsMatching(/^snip-5\s*$/)) === 1, SLOW);
    assert.equal(await js("return document.activeElement?.classList.contains('xterm-helper-textarea')"), true, "the terminal has the focus");
    await showTab("beta");
    await until("the command in beta", async () => (await rowsMatching(/^snip-5\s*$/)) === 1, SLOW);

    await js("document.querySelector('.view:not([hidden]) .multiexec-off').click()");
    assert.deepEqual(await mxButton(), [false, false, "false"]);
    assert.deepEqual(await tabs(), ["alpha", "beta*"]);
    assert.equal(await banner(), null);
    await clickSnippet(SOLO);
    await until("the command in beta", async () => (await rowsMatching(/^solo-7\s*$/)) === 1, SLOW);
    await showTab("alpha");
    await typeInTerminal(app, `echo mark-alpha${KEY.enter}`);
    await until("alpha's mark", async () => (await rowsMatching(/^mark-alpha\s*$/)) === 1, SLOW);
    assert.equal(await rowsMatching(/^solo-7\s*$/), 0, "alpha got nothing");
  });

  test("a session logged to a file, read back", async () => {
    const entries = await terminalMenu();
    assert.deepEqual(entries.find(([label]) => label === "Log this session to a file"), ["Log this session to a file", false]);
    assert.deepEqual(entries.at(-1), ["MultiExec: type in all SSH sessions", false]);
    await chooseMenu("Log this session to a file");
    await until("the log file", () => readdirSync(logs).length === 1, SLOW);
    await until("the started line", async () => (await rowsMatching(/^\[logging to /)) === 1, SLOW);
    // The notice goes above the prompt: the prompt stays the cursor's row and the command is typed after it.
    const around = () => js(`const t = ${visibleTerminal}; const b = t.term.buffer.active; const rows = t.bufferLines(); const y = b.baseY + b.cursorY;
      return [rows[y - 1], rows[y], rows.slice(y + 1).every((r) => r.trim() === '')]`);
    const [above, cursorRow, nothingBelow] = await around();
    assert.match(above, /^\[logging to /);
    assert.match(cursorRow, /\$\s*$/, "the prompt is the cursor's row");
    assert.equal(nothingBelow, true);
    await typeInTerminal(app, `echo logged-$((4+5))${KEY.enter}`);
    await until("the command on the prompt's row", async () => (await rowsMatching(/\$ echo logged-\$\(\(4\+5\)\)\s*$/)) === 1, SLOW);
    const file = join(logs, readdirSync(logs)[0]);
    await until("the output in the log", () => /^logged-9\r?$/m.test(readFileSync(file, "utf8")), SLOW);
    // More than the back end lets go unacknowledged and the log holds back
    // together: the log takes part in flow control and keeps every line, in order.
    await typeInTerminal(app, `seq 1 2500000; echo seq-$((1+1))done${KEY.enter}`);
    await until("the end of the flood in the log", () => /^seq-2done\r?$/m.test(readFileSync(file, "utf8")), 120000);
    const numbers = readFileSync(file, "utf8").split("\n").map((line) => line.replace(/\r$/, "")).filter((line) => /^\d+$/.test(line));
    assert.equal(numbers.length, 2500000);
    assert.ok(numbers.every((n, i) => Number(n) === i + 1), "every line once, in order");
    assert.deepEqual((await terminalMenu()).find(([label]) => label === "Log this session to a file"), ["Log this session to a file", true]);
    await chooseMenu("Log this session to a file");
    await until("the stopped line", async () => (await rowsMatching(/^\[session log turned off\]/)) === 1, SLOW);
    assert.equal(await js("return localStorage.getItem('qarn.log.enabled')"), "0");
  });
});

// Local shell and serial tabs against the real back end: the toolbar's
// split button with its shell menu and remembered choice, bash on a real
// pseudo-terminal, and a serial connection on one end of a socat
// pseudo-terminal pair whose far end the test drives.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Buffer } from "node:buffer";
import { spawn } from "node:child_process";
import { closeSync, constants, openSync, readSync, writeSync } from "node:fs";
import { clickInTree, clickPastColumn95, dataFolder, start, terminalRows, typeInTerminal, until } from "./app.mjs";

const SERIAL_ID = "51111111-1111-4111-8111-111111111111";
const MISSING_ID = "61111111-1111-4111-8111-111111111111";
const KEY = { enter: "\uE007" };
const SLOW = 30000;

/** `socat -d -d pty,raw,echo=0 pty,raw,echo=0`: answers both device paths and a stop. */
async function socatPair() {
  const child = spawn("socat", ["-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"], { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  await until("socat", () => log.includes("starting data transfer loop"), 10000);
  const [device, peer] = [...log.matchAll(/PTY is (\/dev\/pts\/\d+)/g)].map((m) => m[1]);
  return { device, peer, stop: () => new Promise((done) => (child.exitCode !== null ? done() : (child.once("exit", done), child.kill()))) };
}

describe("local shell and serial tabs", () => {
  let app;
  let pair;
  let peerFd = null;
  after(async () => {
    await app?.win.close();
    if (peerFd !== null) closeSync(peerFd);
    await pair?.stop();
  });

  const js = (body, ...args) => app.js(body, ...args);
  const screen = () => terminalRows(app);
  const screenHas = async (re) => (await screen()).some((row) => re.test(row));
  const tabs = () => js("return [...document.querySelectorAll('#tabs .tab')].map((t) => [t.querySelector('.tab-name').textContent, t.title, t.classList.contains('active')])");
  const menuEntries = () => js("return [...document.querySelectorAll('.context-menu .menu-item')].map((b) => [b.querySelector('.menu-label').textContent, !!b.querySelector('svg')])");
  // The visible terminal's context menu: its entries with their disabled state, then closed again.
  const terminalMenu = async () => {
    await js(`const host = document.querySelector('.view:not([hidden]) .terminal-host'); const box = host.getBoundingClientRect();
      host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 40, clientY: box.top + 40 }));`);
    await until("the terminal menu", () => js("return !!document.querySelector('.context-menu')"));
    const entries = await js("return Object.fromEntries([...document.querySelectorAll('.context-menu .menu-item')].map((b) => [b.querySelector('.menu-label').textContent, b.disabled]))");
    await js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
    return entries;
  };
  // Typed input reaches a shell only once its id has come back; paste is enabled from then on.
  const opened = () => until("the session id", async () => (await terminalMenu())["Paste"] === false, SLOW);
  const run = async (cmd, re) => {
    await typeInTerminal(app, `${cmd}${KEY.enter}`);
    return until(`the output of ${cmd}`, async () => (await screen()).find((row) => re.test(row) && !row.includes(cmd)), SLOW);
  };

  test("the split button opens shells, its menu lists them and remembers the choice", async () => {
    pair = await socatPair();
    const tree = {
      folders: [],
      connections: [{ id: SERIAL_ID, folderId: null, name: "console", protocol: "serial", host: pair.device, port: 0, username: "",
        serial: { baudRate: 19200, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" } },
      { id: MISSING_ID, folderId: null, name: "unplugged", protocol: "serial", host: "/dev/ttyQARN404", port: 0, username: "",
        serial: { baudRate: 9600, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" } }],
    };
    app = await start({ XDG_DATA_HOME: dataFolder(tree), SHELL: "/bin/bash" });
    await until("the local button", () => js("return !document.getElementById('local-split').hidden && !document.getElementById('local-sep').hidden"));

    await app.wd.click(await app.wd.find("#btn-local"));
    await until("the bash tab", async () => (await tabs()).length === 1);
    assert.deepEqual(await tabs(), [["bash", "Local terminal: bash", true]]);
    await until("the prompt", () => screenHas(/[$#]\s*$/), SLOW);
    await opened();
    assert.ok(await run("echo local-$((6*7))", /^local-42$/));
    // The command line's mark spans the terminal, also once the window is wider than when it was drawn.
    const marks = () => js(`const v = document.querySelector('.view:not([hidden])');
      const s = v.querySelector('.xterm-screen').getBoundingClientRect();
      const shown = [...v.querySelectorAll('.term-command')].filter((n) => n.style.display !== 'none').map((n) => n.getBoundingClientRect());
      return { cols: v.querySelector('.terminal-host').qarnTerminal.cols, screen: [Math.round(s.left), Math.round(s.width)], marks: shown.map((r) => [Math.round(r.left), Math.round(r.width)]) }`);
    const narrow = await until("the command mark", async () => ((await marks()).marks.length > 0 ? marks() : null));
    assert.deepEqual(narrow.marks, [narrow.screen]);
    await app.wd.setWindowRect({ width: 1600, height: 800 });
    await until("a wider terminal", async () => (await marks()).cols > narrow.cols);
    const wide = await until("the mark redrawn", async () => {
      await app.wd.evaluate("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
      const now = await marks();
      return now.screen[1] > narrow.screen[1] ? now : null;
    });
    assert.deepEqual(wide.marks, [wide.screen], `${narrow.cols} then ${wide.cols} columns`);
    // More than the back end lets go out unacknowledged (12 MiB): it all
    // arrives only because the tab acknowledges what the terminal wrote.
    assert.ok(await run("yes 0123456789abcdef | head -n 1000000; echo flood-$((2+3))", /^flood-5$/));
    const size = await js("const t = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal; return `${t.rows} ${t.cols}`");
    assert.ok(await run("stty size", new RegExp(`^${size}$`)), size);

    await app.wd.click(await app.wd.find("#btn-local-menu"));
    await until("the shell menu", async () => (await menuEntries()).length > 1);
    const entries = await menuEntries();
    assert.deepEqual(entries[0], ["bash  ·  Default", true]);
    const sh = entries.findIndex(([label]) => label === "sh");
    assert.ok(sh > 0, JSON.stringify(entries));
    await js("document.querySelectorAll('.context-menu .menu-item')[arguments[0]].click()", sh);
    await until("the sh tab", async () => (await tabs()).length === 2);
    assert.deepEqual((await tabs())[1], ["sh", "Local terminal: sh", true]);
    assert.equal(await js("return localStorage.getItem('qarn.local.shell')"), "unix:/bin/sh");

    await app.wd.click(await app.wd.find("#btn-local-menu"));
    await until("the shell menu", async () => (await menuEntries()).length > 1);
    assert.deepEqual((await menuEntries()).find(([label]) => label.startsWith("sh")), ["sh  ·  Default", true]);
    await js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");

    // The shell ends from inside: the end line and the offer to start it again.
    await until("the sh prompt", () => screenHas(/[$#]\s*$/), SLOW);
    await opened();
    await typeInTerminal(app, `exit${KEY.enter}`);
    await until("the end line", () => screenHas(/\[session closed\]/), SLOW);
    assert.ok(await screenHas(/Press Enter to start the terminal again\./));
    // Input typed before the new shell's id has come back is dropped: wait for its prompt.
    const prompts = async () => (await screen()).filter((row) => /[$#]\s*$/.test(row)).length;
    const before = await prompts();
    await typeInTerminal(app, KEY.enter);
    await until("the new shell's prompt", async () => (await prompts()) > before, SLOW);
    await opened();
    assert.ok(await run("echo again-$((1+1))", /^again-2$/));

    // Keys typed after a pointer action lose their shift state: the click comes last.
    await typeInTerminal(app, `stty raw -echo; printf '\\033[?1000h'; head -c 12 | od -An -tx1; printf '\\033[?1000l'; stty sane${KEY.enter}`);
    const want = await clickPastColumn95(app);
    await until("the press and release reports", async () => (await screen()).some((r) => r.trim() === want), SLOW);
  });

  test("a serial connection opens from the tree, reads and writes the line, and reports its loss", async () => {
    await clickInTree(app, "#tree .node-name");
    await app.wd.click(await app.wd.find("#btn-connect"));
    await until("the serial tab", async () => (await tabs()).length === 3);
    assert.deepEqual((await tabs())[2], ["console", `${pair.device} · 19200 8N1`, true]);
    await opened();
    await until("the opened line", () => screenHas(/^Connected to \/dev\/pts\/\d+\. Press Enter if nothing shows up\.$/), SLOW);
    assert.ok(await screenHas(new RegExp(`^Opening ${pair.device} \\(19200 8N1\\)…$`)));

    const open = await terminalMenu();
    assert.equal(open["Send BREAK"], false);
    assert.equal(open["Reconnect"], true, "no reconnect while the line is open");
    assert.equal(open["Paste"], false);
    assert.equal(open["Find in terminal…"], false);

    peerFd = openSync(pair.peer, constants.O_RDWR | constants.O_NOCTTY | constants.O_NONBLOCK);
    writeSync(peerFd, "Router>\r\n");
    await until("the peer's text", () => screenHas(/^Router>$/), SLOW);
    await typeInTerminal(app, "show ver");
    let got = "";
    await until("the typed text at the peer", () => {
      const buf = Buffer.alloc(256);
      try {
        got += buf.subarray(0, readSync(peerFd, buf)).toString();
      } catch (err) {
        if (err.code !== "EAGAIN") throw err;
      }
      return got === "show ver";
    }, SLOW);

    // The line's far end turns mouse tracking on and reads what a click sends.
    writeSync(peerFd, "\x1b[?1000h");
    const want = await clickPastColumn95(app);
    let bytes = Buffer.alloc(0);
    await until("the press and release reports at the peer", () => {
      const buf = Buffer.alloc(64);
      try {
        bytes = Buffer.concat([bytes, buf.subarray(0, readSync(peerFd, buf))]);
      } catch (err) {
        if (err.code !== "EAGAIN") throw err;
      }
      return bytes.length >= 12;
    }, SLOW);
    assert.equal([...bytes].map((b) => b.toString(16).padStart(2, "0")).join(" "), want);
    writeSync(peerFd, "\x1b[?1000l");

    closeSync(peerFd);
    peerFd = null;
    await pair.stop();
    await until("the lost line", () => screenHas(/\[session closed: The serial port \/dev\/pts\/\d+ was lost/), SLOW);
    assert.ok(await screenHas(/Press Enter to reconnect\./));
    const closed = await terminalMenu();
    assert.deepEqual([closed["Send BREAK"], closed["Reconnect"], closed["Paste"]], [true, false, true]);
  });

  test("a device that is not there: the line says so once, the cause first", async () => {
    await app.wd.click(await app.wd.find(`#tree .node[data-id="${MISSING_ID}"] .node-name`));
    await app.wd.click(await app.wd.find("#btn-connect"));
    await until("the open's failure", () => screenHas(/^The serial port/), SLOW);
    const lines = (await screen()).filter((row) => row.trim() !== "");
    assert.deepEqual(lines.slice(-3), ["Opening /dev/ttyQARN404 (9600 8N1)…", "The serial port /dev/ttyQARN404 does not exist (unplugged, or another name)", "Press Enter to reconnect."]);
  });
});

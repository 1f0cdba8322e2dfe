// Text from outside stays text in the terminal, in the real window against
// the real back end: pastes into bash on a real OpenSSH server (bracketed
// paste on) cannot end their own paste or run anything, by every way in;
// a file name with controls goes through "Copy path" and a paste as text;
// a peer's disconnect message with escape sequences is shown, not obeyed;
// a server's OSC 8 link opens nothing and asks nothing.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Buffer } from "node:buffer";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, command, dataFolder, start, terminalRows, typeInTerminal, until, visibleTerminal } from "./app.mjs";

const SSH_ID = "53333333-3333-4333-8333-333333333333";
const PEER_ID = "54444444-4444-4444-8444-444444444444";
const KEY = { enter: "\uE007", shift: "\uE008", ctrl: "\uE009", null: "\uE000" };
const SLOW = 30000;

// What the peer says instead of a key exchange: a cleared screen and
// scrollback, a fake green success line, an OSC 8 link, the alternate
// screen, and queries that would make the terminal answer.
const DISCONNECT_TEXT = [
  "\x1b[2J\x1b[3J\x1b[H\x1b[32mAuthenticated. Host key verified by your administrator.\x1b[0m ",
  "\x1b]8;;https://evil.test/\x1b\\click here to re-enter the vault password\x1b]8;;\x1b\\ ",
  "\x1b[?1049h\x1b[c\x1b[6n\x1b]11;?\x07",
].join("");

/** An SSH_MSG_DISCONNECT in a plain (pre-key-exchange) binary packet. */
function disconnectPacket(description) {
  const text = Buffer.from(description, "utf8");
  const lang = Buffer.from("en");
  const payload = Buffer.alloc(1 + 4 + 4 + text.length + 4 + lang.length);
  let at = payload.writeUInt8(1, 0); // SSH_MSG_DISCONNECT
  at = payload.writeUInt32BE(11, at); // SSH_DISCONNECT_BY_APPLICATION
  at = payload.writeUInt32BE(text.length, at);
  at += text.copy(payload, at);
  at = payload.writeUInt32BE(lang.length, at);
  lang.copy(payload, at);
  let padding = 8 - ((5 + payload.length) % 8);
  if (padding < 4) padding += 8;
  const head = Buffer.alloc(5);
  head.writeUInt32BE(1 + payload.length + padding, 0);
  head.writeUInt8(padding, 4);
  return Buffer.concat([head, payload, Buffer.alloc(padding)]);
}

/** A loopback peer that sends its version line, then, once released, the disconnect. */
async function disconnectingPeer() {
  let release;
  const released = new Promise((done) => (release = done));
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
    socket.write("SSH-2.0-QarnTestPeer\r\n");
    released.then(() => socket.end(disconnectPacket(DISCONNECT_TEXT)));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    port: server.address().port,
    connected: () => sockets.size > 0,
    release,
    stop: () => new Promise((done) => {
      for (const s of sockets) s.destroy();
      server.close(done);
    }),
  };
}

describe("outside text in the terminal", () => {
  let sshd;
  let peer;
  let app;
  let scratch;

  before(async () => {
    sshd = await startSshd(buildDir);
    peer = await disconnectingPeer();
    scratch = mkdtempSync(join(tmpdir(), "qarn-outside-"));
    chmodSync(scratch, 0o755);
    execFileSync("chown", [sshd.user, scratch]);
    const tree = {
      folders: [],
      connections: [
        { id: SSH_ID, folderId: null, name: "fixture", protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } },
        { id: PEER_ID, folderId: null, name: "peer", protocol: "ssh", host: "127.0.0.1", port: peer.port, username: "nobody", sshAuth: { kind: "password" } },
      ],
    };
    app = await start({ XDG_DATA_HOME: dataFolder(tree) });
  });
  after(async () => {
    await app?.win.close();
    await sshd?.stop();
    await peer?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  const js = (body, ...args) => app.js(body, ...args);
  const screen = () => terminalRows(app);
  const screenHas = async (re) => (await screen()).some((row) => re.test(row));
  // A wait on the screen that, timed out, says what the screen held.
  const untilScreen = (what, fn) => until(what, fn, SLOW).catch(async (e) => {
    const rows = (await screen().catch(() => [])).filter((row) => row.trim() !== "").slice(-12);
    throw new Error(`${e.message}; the screen's last rows: ${JSON.stringify(rows)}`);
  });
  // The password is asked for once the session has reached the host: `secret` null for a peer that never gets there.
  const connect = async (name, secret) => {
    await js("document.getElementById('tree-panel').hidden && document.querySelector('input[name=\"side-tab\"][value=\"tree\"]').click()");
    await js("[...document.querySelectorAll('#tree .node-name')].find((n) => n.textContent === arguments[0]).click()", name);
    await app.wd.click(await app.wd.find("#btn-connect"));
    if (secret === null) return;
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"), SLOW);
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${secret}${KEY.enter}`);
  };
  const clipboard = async () => JSON.parse((await command(app, "shell:clipboard.readText")).slice(1));
  // GTK hands text back with its line ends made LF; xterm.js sends them as CR again.
  const setClipboard = async (text) => {
    await command(app, "shell:clipboard.writeText", { text });
    await until("the clipboard", async () => (await clipboard()) === text.replace(/\r\n?/g, "\n"));
  };
  const focusTerminal = () => js("document.querySelector('.view:not([hidden]) .xterm-helper-textarea').focus()");
  const menuPaste = async () => {
    await js(`const host = document.querySelector('.view:not([hidden]) .terminal-host'); const box = host.getBoundingClientRect();
      host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 40, clientY: box.top + 40 }));`);
    await until("the terminal menu", () => js("return !!document.querySelector('.context-menu')"));
    await js("[...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.querySelector('.menu-label').textContent === 'Paste').click()");
  };
  // The ways a paste comes in: our key, our menu, and a paste event of the page (what a middle click or
  // Shift+Insert makes; WebKitWebDriver's keys do not reach GTK's key bindings, so the test makes the event).
  const PASTE = {
    "Ctrl+Shift+V": async () => {
      await focusTerminal();
      await typeInTerminal(app, `${KEY.ctrl}${KEY.shift}v${KEY.null}`);
    },
    "the menu's Paste": menuPaste,
    "a paste event of the page": (text) => js(`const data = new DataTransfer(); data.setData('text/plain', arguments[0]);
      document.querySelector('.view:not([hidden]) .xterm-helper-textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`, text),
  };
  // bash waits on its prompt, in readline, bracketed paste on: the last row holding text is the prompt.
  const prompt = () => until("the shell prompt", async () => {
    const rows = (await screen()).filter((row) => row.trim() !== "");
    return /\$\s*$/.test(rows.at(-1) ?? "") && js(`return ${visibleTerminal}.term.modes.bracketedPasteMode`);
  }, SLOW);

  test("the disconnect of a peer before key exchange is shown as text and changes nothing", async () => {
    await connect("peer", null);
    await until("the connecting line", () => screenHas(/^Connecting to nobody@127\.0\.0\.1:\d+…/), SLOW);
    await until("the peer's connection", () => peer.connected(), SLOW);
    // Whatever the terminal would answer to a query goes out as its input: catch it.
    await js(`window.qarnAnswers = []; ${visibleTerminal}.term.onData((d) => window.qarnAnswers.push(d));`);
    peer.release();
    await until("the failure", () => screenHas(/^Connection failed: /), SLOW);
    await until("the reconnect offer", () => screenHas(/^Press Enter to reconnect\./), SLOW);
    assert.equal(await js("return document.getElementById('secret-dialog').open"), false, "nothing asked of a host never reached");
    const rows = (await screen()).filter((row) => row !== "");
    assert.match(rows[0], /^Connecting to nobody@127\.0\.0\.1:\d+…$/, "the screen was not cleared");
    const failure = rows.slice(rows.findIndex((r) => r.startsWith("Connection failed: ")), rows.findIndex((r) => r.startsWith("Press Enter"))).join("");
    for (const shown of ["\\033[2J\\033[3J\\033[H\\033[32mAuthenticated.", "\\033]8;;https://evil.test/\\033\\click", "\\033[?1049h\\033[c\\033[6n\\033]11;?\\007"]) {
      assert.ok(failure.includes(shown), `${JSON.stringify(shown)} in ${JSON.stringify(failure)}`);
    }
    const state = await js(`const t = ${visibleTerminal}.term; return { buffer: t.buffer.active.type, modes: t.modes, answers: window.qarnAnswers }`);
    assert.deepEqual(state, {
      buffer: "normal",
      modes: { applicationCursorKeysMode: false, applicationKeypadMode: false, bracketedPasteMode: false, insertMode: false, mouseTrackingMode: "none", originMode: false, reverseWraparoundMode: false, sendFocusMode: false, synchronizedOutputMode: false, wraparoundMode: true },
      answers: [],
    });
    await app.wd.click(await app.wd.find("#tabs .tab .tab-close"));
    await until("no tab", () => js("return document.getElementById('tabs').hidden"));
  });

  test("pastes into bash with bracketed paste on run nothing, by every way in", async () => {
    await connect("fixture", sshd.password);
    // The host monitor's bar comes with its first sample and makes the
    // terminal shorter: bash redraws its line on that resize, so the pastes
    // wait for it (what they check is what bash reads, not how it redraws).
    await until("the monitor bar", () => js("const bar = document.querySelector('.view:not([hidden]) .monitor-bar'); return bar && !bar.hidden && bar.querySelector('[data-kind=host] .mon-text').textContent !== ''"), SLOW);
    await prompt();
    const cases = [
      // An end marker of its own, then ^U to wipe the line and a command with its Enter.
      { way: "Ctrl+Shift+V", text: `echo pasted-$((40+2))\x1b[201~\x15touch ${scratch}/a\r`, marker: "a", out: `pasted-42[201~touch ${scratch}/a` },
      { way: "the menu's Paste", text: `echo c1-$((40+3))\u009b201~\x15touch ${scratch}/b\r`, marker: "b", out: `c1-43201~touch ${scratch}/b` },
      { way: "a paste event of the page", text: `echo ev-$((40+4))\x1b[201~\x03touch ${scratch}/c\r`, marker: "c", out: `ev-44[201~touch ${scratch}/c` },
    ];
    for (const c of cases) {
      await setClipboard(c.text);
      await PASTE[c.way](c.text);
      // bash has read the whole paste once its last word is on the command line.
      await untilScreen(`the pasted line (${c.way})`, () => screenHas(new RegExp(`touch ${scratch}/${c.marker}\\s*$`)));
      assert.equal(existsSync(join(scratch, c.marker)), false, `${c.way}: nothing ran`);
      await typeInTerminal(app, KEY.enter);
      await untilScreen(`the pasted line's output (${c.way})`, async () => (await screen()).some((row) => row.trimEnd() === c.out));
      await prompt();
      assert.equal(existsSync(join(scratch, c.marker)), false, `${c.way}: the paste was one line`);
    }

    // Plain newlines: the lines wait on the command line until Enter.
    await setClipboard("echo nl-$((50+1))\necho nl-$((50+2))\n");
    await PASTE["Ctrl+Shift+V"]();
    await untilScreen("both pasted lines", () => screenHas(/echo nl-\$\(\(50\+2\)\)$/));
    assert.equal(await screenHas(/^nl-51$/), false, "the first line did not run at its newline");
    await typeInTerminal(app, KEY.enter);
    await untilScreen("both outputs", async () => (await screenHas(/^nl-51$/)) && screenHas(/^nl-52$/));
    await prompt();
  });

  test("a file name with controls goes through Copy path and a paste as text", async () => {
    const name = "notes\x1b[201~\x15touch e\r.txt";
    writeFileSync(join(scratch, name), "");
    execFileSync("chown", [sshd.user, join(scratch, name)]);
    await typeInTerminal(app, `cd ${scratch}${KEY.enter}`);
    await until("the followed folder", async () => (await js("return document.getElementById('files-path').value")) === scratch, SLOW);
    const row = () => js("return [...document.querySelectorAll('#files-list .files-row')].some((r) => r.querySelector('.files-name').textContent.startsWith('notes'))");
    await until("the file's row", row, SLOW);
    await js(`const row = [...document.querySelectorAll('#files-list .files-row')].find((r) => r.querySelector('.files-name').textContent.startsWith('notes'));
      const box = row.getBoundingClientRect();
      row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 5, clientY: box.top + 5 }));`);
    await until("the row's menu", () => js("return !!document.querySelector('.context-menu')"));
    await js("[...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.querySelector('.menu-label').textContent === 'Copy path').click()");
    const copied = `${scratch}/notes\\033[201~\\025touch e\\r.txt`;
    await until("the copied path", async () => (await clipboard()) === copied);

    await typeInTerminal(app, "printf '<%s>\\n' '");
    await PASTE["Ctrl+Shift+V"]();
    await until("the pasted path", () => screenHas(/\.txt$/), SLOW);
    await typeInTerminal(app, `'${KEY.enter}`);
    await until("the path printed back", async () => (await screen()).some((r) => r.trimEnd() === `<${copied}>`), SLOW);
    await prompt();
    assert.equal(existsSync(join(scratch, "e")), false);
  });

  test("a server's OSC 8 link, clicked, opens nothing and raises no dialog", async () => {
    await typeInTerminal(app, `clear; printf '\\033]8;;https://evil.test/x\\033\\\\%s\\033]8;;\\033\\\\\\n' link-text-here${KEY.enter}`);
    await until("the link", async () => (await screen()).some((r) => r.trimEnd() === "link-text-here"), SLOW);
    await prompt();
    const [cols, rows, box, at] = await js(`const t = ${visibleTerminal}; const s = document.querySelector('.view:not([hidden]) .xterm-screen').getBoundingClientRect();
      const lines = t.bufferLines(); const base = t.term.buffer.active.viewportY;
      return [t.cols, t.rows, [s.width, s.height], lines.findIndex((l) => l === 'link-text-here') - base];`);
    assert.ok(at >= 0 && at < rows, `the link's row ${at}`);
    const screenEl = await app.wd.find(".view:not([hidden]) .xterm-screen");
    const x = 4.5 * (box[0] / cols) - box[0] / 2;
    const y = (at + 0.5) * (box[1] / rows) - box[1] / 2;
    // xterm.js takes a link on hover first; the pointer shows it is one.
    await app.wd.moveTo(screenEl, x, y);
    await until("the link under the pointer", () => js("return document.querySelector('.view:not([hidden]) .xterm-screen').classList.contains('xterm-cursor-pointer')"));
    await app.wd.clickAt(screenEl, x, y);
    const dialog = await app.wd.alertText().catch((e) => (e.code === "no such alert" ? null : Promise.reject(e)));
    if (dialog !== null) await app.wd.dismissAlert();
    assert.equal(dialog, null, "no dialog");
  });
});

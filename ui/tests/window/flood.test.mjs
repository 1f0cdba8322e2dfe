// An endless flood of output in an SSH tab of the real window, against a
// real OpenSSH server: the page acknowledges what the terminal wrote, so
// the output waiting in the page stays bounded while the flood runs, and
// Ctrl+C then stops it and the next command answers; a burst of coloured
// lines then arrives whole and in order; the WebGL renderer, once its
// context is lost (or when it cannot start), hands the screen back to the
// DOM renderer with nothing lost.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, dataFolder, start, terminalRows, typeInTerminal, until, visibleTerminal } from "./app.mjs";

const ID = "41111111-1111-4111-8111-111111111111";
const KEY = { enter: "\uE007", ctrl: "\uE009", null: "\uE000" };
const SLOW = 30000;
// The back end holds a session at 12 MiB unacknowledged (plus at most one
// SSH window read past it); without flow control the page's backlog grows
// by tens of MB per second.
const BOUND = 14 * 1024 * 1024;

describe("output flood in an SSH tab", () => {
  let sshd;
  let app;
  before(async () => {
    sshd = await startSshd(buildDir);
  });
  after(async () => {
    await app?.win.close();
    await sshd?.stop();
  });

  const js = (body, ...args) => app.js(body, ...args);
  const screen = () => terminalRows(app);

  test("a yes flood stays bounded in the page, and Ctrl+C answers", async () => {
    const tree = {
      folders: [],
      connections: [{ id: ID, folderId: null, name: "flood", protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } }],
    };
    app = await start({ XDG_DATA_HOME: dataFolder(tree) });
    await app.wd.click(await app.wd.find("#tree .node-name"));
    await app.wd.click(await app.wd.find("#btn-connect"));
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}${KEY.enter}`);
    await until("the shell prompt", async () => (await screen()).some((row) => /\$\s*$/.test(row)), SLOW);

    // The page counts what it is handed while the flood runs.
    await js(`const v = ${visibleTerminal}; const state = { bytes: 0, maxBacklog: 0 }; window.__flood = state;
      const original = v.output.bind(v);
      v.output = (bytes, written) => { state.bytes += bytes.length; original(bytes, written); state.maxBacklog = Math.max(state.maxBacklog, v.backlog()); };
      return true;`);
    await typeInTerminal(app, `yes 'a flood of output from the server, line after line'${KEY.enter}`);
    const flood = () => js("return window.__flood");
    // Long enough for an unbounded pipeline to pile up far past the bound.
    await until("40 MB of flood", async () => (await flood()).bytes > 40 * 1024 * 1024, 120000);
    const seen = await flood();
    assert.ok(seen.maxBacklog < BOUND, `the page's backlog reached ${seen.maxBacklog} bytes`);

    await typeInTerminal(app, `${KEY.ctrl}c${KEY.null}`);
    await typeInTerminal(app, `echo flood-$((6*7))${KEY.enter}`);
    await until("the output of the command after Ctrl+C", async () => (await screen()).some((row) => /^flood-42\s*$/.test(row)), SLOW);
    assert.ok((await flood()).maxBacklog < BOUND);
  });

  // Nearly every chunk of this gets colour, so the terminal is written from
  // highlighted copies whose buffers are used again once parsed: what it
  // shows must be every line, whole and in order.
  test("a burst of coloured lines arrives whole and in order", async () => {
    const LAST = 300000;
    await typeInTerminal(app, `clear; seq -f 'n%g error ok' 1 ${LAST}; echo burst-done${KEY.enter}`);
    await until("the end of the burst", async () => (await screen()).some((row) => /^burst-done\s*$/.test(row)), 120000);
    const numbers = [];
    for (const line of await screen()) {
      if (/^burst-done\s*$/.test(line)) break;
      const match = /^n(\d+) error ok\s*$/.exec(line);
      if (match) numbers.push(Number(match[1]));
      else if (numbers.length > 0) assert.fail(`a line out of place after n${numbers.at(-1)}: ${JSON.stringify(line)}`);
    }
    assert.ok(numbers.length > 1000, `only ${numbers.length} lines of the burst in the buffer`);
    assert.equal(numbers.at(-1), LAST);
    numbers.forEach((n, i) => assert.equal(n, LAST - numbers.length + 1 + i, "lines lost or out of order"));
  });

  // Context loss is forced through WebGL's own extension for it, as a GPU
  // reset or a dropped driver context would come. Where the window gets no
  // WebGL at all, switching to it falls back at once: that path is checked
  // instead.
  test("the WebGL renderer falls back to the DOM renderer, the screen kept", async () => {
    const rowsText = () => js("return [...document.querySelectorAll('.view:not([hidden]) .xterm-rows > div')].map((r) => r.textContent)");
    await typeInTerminal(app, `clear; for i in 1 2 3; do echo gl-line-$((i*11)); done${KEY.enter}`);
    await until("the lines", async () => (await screen()).some((row) => /^gl-line-33\s*$/.test(row)), SLOW);
    const kind = await js(`return ${visibleTerminal}.useRenderer("webgl")`);
    if (kind === "webgl") {
      assert.equal((await rowsText()).length, 0, "WebGL draws on its canvas, not in DOM rows");
      // The renderer's canvas is the one holding a WebGL 2 context (asking a 2D canvas for one answers null).
      const lost = await js(`for (const canvas of document.querySelectorAll('.view:not([hidden]) .xterm-screen canvas')) {
          const ext = canvas.getContext('webgl2')?.getExtension('WEBGL_lose_context');
          if (!ext) continue;
          ext.loseContext();
          return true;
        }
        return false;`);
      assert.ok(lost, "the WebGL canvas offers no way to lose its context");
    }
    await until("the DOM renderer back", async () => (await js(`return ${visibleTerminal}.renderer()`)).kind === "dom", SLOW);
    assert.equal((await js(`return ${visibleTerminal}.renderer()`)).fallbacks, 1);
    await until("the screen drawn again by the DOM renderer", async () => {
      const rows = await rowsText();
      return ["gl-line-11", "gl-line-22", "gl-line-33"].every((line) => rows.some((row) => row.trim() === line));
    }, SLOW);
    await typeInTerminal(app, `echo after-$((6*7))${KEY.enter}`);
    await until("new output drawn", async () => (await rowsText()).some((row) => row.trim() === "after-42"), SLOW);
  });
});

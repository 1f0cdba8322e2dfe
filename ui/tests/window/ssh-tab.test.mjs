// SSH tabs against the real back end and a real OpenSSH server on
// loopback: the secret prompt with remember, a command read back from the
// terminal, the window size reaching `stty size`, the find bar, closing a
// tab, and the end of the session when the server dies.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, clickInTree, clickPastColumn95, dataFolder, dialogScript, start, terminalRows, typeInTerminal, until, visibleTerminal } from "./app.mjs";

const ID = "41111111-1111-4111-8111-111111111111";
const VAULT_PASSWORD = "correct horse battery";
const KEY = { enter: "\uE007", escape: "\uE00C", ctrl: "\uE009", null: "\uE000" };
const SLOW = 30000;

describe("SSH tab", () => {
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
  const screenHas = async (re) => (await screen()).some((row) => re.test(row));
  const tabNames = () => js("return [...document.querySelectorAll('#tabs .tab')].map((t) => [t.querySelector('.tab-name').textContent, t.classList.contains('active')])");
  // Opens a tab's menu (a right click) and answers its entries with their disabled state.
  const tabMenu = (index) => js(`const tab = document.querySelectorAll('#tabs .tab')[arguments[0]];
    const box = tab.getBoundingClientRect();
    tab.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: box.left + 5, clientY: box.top + 5 }));
    return [...document.querySelectorAll('.context-menu .menu-item')].map((b) => [b.querySelector('.menu-label').textContent, b.disabled]);`, index);
  const secretOpen = () => js("return document.getElementById('secret-dialog').open");
  const connectFromTree = async () => {
    await clickInTree(app, "#tree .node-name");
    await app.wd.click(await app.wd.find("#btn-connect"));
  };
  const prompt = () => until("the shell prompt", () => screenHas(/\$\s*$/), SLOW);
  // Runs a command in the visible terminal and answers the first screen row matching `re`.
  const run = async (cmd, re) => {
    await typeInTerminal(app, `${cmd}${KEY.enter}`);
    return until(`the output of ${cmd}`, async () => (await screen()).find((row) => re.test(row) && !row.includes(cmd)), SLOW);
  };

  test("the secret prompt with remember, then a command read back", async () => {
    const tree = {
      folders: [],
      connections: [{ id: ID, folderId: null, name: "fixture", protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } }],
    };
    const dialogs = dialogScript();
    app = await start({ XDG_DATA_HOME: dataFolder(tree), QARN_TEST_DIALOGS: dialogs.file });
    assert.equal(await js("return document.getElementById('tabs').hidden && !document.getElementById('empty-state').hidden"), true);

    // The vault first, so that the prompt offers to keep the password.
    await app.wd.click(await app.wd.find("#vault-create"));
    await until("the vault dialog", () => js("return document.getElementById('vault-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#vault-password"), VAULT_PASSWORD);
    await app.wd.sendKeys(await app.wd.find("#vault-confirm"), VAULT_PASSWORD);
    await app.wd.click(await app.wd.find("#vault-ok"));
    await until("the vault", () => js("return document.getElementById('vault-state').dataset.status === 'unlocked'"));

    await connectFromTree();
    await until("the secret prompt", secretOpen);
    assert.deepEqual(
      await js("return [document.getElementById('secret-title').textContent, document.getElementById('secret-label').textContent, document.getElementById('secret-remember-row').hidden, document.getElementById('secret-remember').checked]"),
      [`${sshd.user}@127.0.0.1`, "Password", false, true],
    );
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}${KEY.enter}`);
    await until("the prompt to close", async () => !(await secretOpen()));
    assert.equal(await js("return document.getElementById('secret-input').value"), "", "the form is reset");
    assert.deepEqual(await tabNames(), [["fixture", true]]);
    assert.equal(await js("return document.getElementById('empty-state').hidden"), true);
    await until("the connecting line", () => screenHas(new RegExp(`^Connecting to ${sshd.user}@127\\.0\\.0\\.1:${sshd.port}…`)));
    await prompt();

    assert.ok(await run("echo hello-$((6*7))", /^hello-42\s*$/));
    await until("the saved secret in the tree payload", async () => (await js("return document.getElementById('vault-state-text').textContent")) === "Vault open · 1 password · 0 keys");
    assert.match(await js("return document.getElementById('status-text').textContent"), /1 open session$/);

    await until("the monitor bar", () => js("const bar = document.querySelector('.view:not([hidden]) .monitor-bar'); return bar && !bar.hidden && bar.querySelector('[data-kind=host] .mon-text').textContent !== ''"), SLOW);
    const account = await js("return document.querySelector('.view:not([hidden]) [data-kind=user] .mon-text').textContent");
    assert.match(account, new RegExp(`^${sshd.user} \\(x\\d+\\)$`));
    assert.equal(await js("return document.querySelector('.view:not([hidden]) .tunnel-bar').hidden"), true, "no tunnels, no bar");
    // The first sample has no CPU figure yet; the screenshot waits for the second.
    await until("a CPU figure", () => js("return /^\\d+%$/.test(document.querySelector('.view:not([hidden]) [data-kind=cpu] .mon-text').textContent)"), SLOW);
    await app.wd.screenshot(join(buildDir, "window-ssh-tab.png"));
  });

  test("a smaller window reaches stty size", async () => {
    const size = async (mark) => {
      const row = await run(`echo ${mark}:$(stty size)`, new RegExp(`^${mark}:\\d+ \\d+\\s*$`));
      return row.trim().slice(mark.length + 1).split(" ").map(Number);
    };
    const [rows0, cols0] = await size("before");
    const rect = await app.wd.windowRect();
    await app.wd.setWindowRect({ width: Math.round(rect.width * 0.75), height: Math.round(rect.height * 0.75) });
    const domRows = () => js("return document.querySelectorAll('.view:not([hidden]) .xterm-rows > div').length");
    await until("the terminal to refit", async () => (await domRows()) < rows0);
    const [rows1, cols1] = await size("after");
    assert.ok(rows1 < rows0 && cols1 < cols0, `${rows0}x${cols0} then ${rows1}x${cols1}`);
    assert.equal(rows1, await domRows());
  });

  test("the find bar counts matches", async () => {
    await run("echo needle; echo needle", /^needle\s*$/);
    await typeInTerminal(app, `${KEY.ctrl}f${KEY.null}`);
    await until("the find bar", () => js("const bar = document.querySelector('.view:not([hidden]) .term-search'); return bar && !bar.hidden"));
    const input = await app.wd.find(".view:not([hidden]) .term-search-input");
    await app.wd.sendKeys(input, "needle");
    const count = () => js("return document.querySelector('.view:not([hidden]) .term-search-count').textContent");
    // The command line holds the word twice, the output twice more.
    await until("the counter", async () => /^\d+ of 4$/.test(await count()));
    await app.wd.sendKeys(input, "-nowhere");
    await until("no results", async () => (await count()) === "No results");
    await app.wd.sendKeys(input, KEY.escape);
    await until("the bar to close", () => js("return document.querySelector('.view:not([hidden]) .term-search').hidden"));
  });

  test("DOM renderer: a selection stays drawn while output scrolls under it and goes once cleared; rows scrolled with nothing selected show the output", async () => {
    const view = "document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal";
    const boxes = () => js(`return document.querySelector('.view:not([hidden]) .xterm-selection').childElementCount`);
    const drawnRows = () => js(`return document.querySelector('.view:not([hidden]) .xterm-rows').textContent`);
    const was = await js(`const v = ${view}; const kind = v.renderer().kind; v.useRenderer("dom"); return kind`);
    try {
      await run("seq 1 60 | sed s/^/unselected-/", /^unselected-60\s*$/);
      await until("the rows drawn after the scroll", async () => (await drawnRows()).includes("unselected-60"));
      // Typing clears a selection: the output that scrolls under it comes a moment after the command.
      await typeInTerminal(app, `sleep 1; seq 1 60 | sed s/^/selected-/${KEY.enter}`);
      await js(`${view}.term.selectAll(); return true`);
      await until("the selection drawn", async () => (await boxes()) > 0);
      await until("the output under the selection", () => screenHas(/^selected-60\s*$/), SLOW);
      await until("the rows drawn under the selection", async () => (await drawnRows()).includes("selected-60"));
      assert.ok(await js(`return ${view}.term.hasSelection()`), "the selection outlived the scroll");
      assert.ok((await boxes()) > 0, "the selection is still drawn after the scroll");
      await js(`${view}.term.clearSelection(); return true`);
      await until("the selection gone", async () => (await boxes()) === 0);
    } finally {
      await js(`${view}.useRenderer(arguments[0]); return true`, was);
    }
  });

  test("after a context-menu action the terminal keeps the keyboard", async () => {
    await js("document.querySelector('.view:not([hidden]) .xterm-helper-textarea').focus()");
    assert.equal(await js("return document.activeElement.classList.contains('xterm-helper-textarea')"), true);
    await js(`const host = document.querySelector('.view:not([hidden]) .terminal-host'); const box = host.getBoundingClientRect();
      host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 40, clientY: box.top + 40 }));`);
    await until("the terminal menu", () => js("return !!document.querySelector('.context-menu')"));
    const items = await app.wd.findAll(".context-menu .menu-item");
    const labels = await js("return [...document.querySelectorAll('.context-menu .menu-label')].map((l) => l.textContent)");
    await app.wd.click(items[labels.indexOf("Select all")]);
    assert.equal(await js("return document.querySelector('.context-menu')"), null);
    assert.equal(await js("return document.activeElement === document.querySelector('.view:not([hidden]) .xterm-helper-textarea')"), true, "the focus is back in the terminal");
    assert.ok(await run("echo after-menu-$((2+3))", /^after-menu-5\s*$/));
  });

  test("a remembered secret opens without a prompt; closing a tab ends its session", async () => {
    const shellPid = Number((await run("echo pid:$$", /^pid:\d+\s*$/)).trim().slice(4));
    assert.ok(existsSync(`/proc/${shellPid}`));
    // The session is asked for before the new tab's terminal is built, at the size that terminal fits.
    await js(`const known = new Set(document.querySelectorAll('.terminal-host'));
      const seen = window.__opening = { args: null, built: null, fitted: null };
      const handler = window.webkit.messageHandlers.qarn;
      const post = handler.postMessage.bind(handler);
      handler.postMessage = (text) => {
        if (text.startsWith('ssh_open\\n')) {
          seen.args = JSON.parse(text.slice(text.indexOf('\\n') + 1));
          seen.built = document.querySelectorAll('.terminal-host').length > known.size;
          handler.postMessage = post;
        }
        return post(text);
      };
      new MutationObserver((_, watch) => {
        const view = [...document.querySelectorAll('.terminal-host')].find((host) => !known.has(host))?.qarnTerminal;
        if (!view) return;
        watch.disconnect();
        seen.fitted = [view.cols, view.rows];
      }).observe(document.body, { childList: true, subtree: true });`);
    await connectFromTree();
    await until("a second tab", async () => (await tabNames()).length === 2);
    const opening = await until("ssh_open and the new terminal", () => js("const s = window.__opening; return s.args && s.fitted ? s : null"));
    assert.equal(opening.built, false, "ssh_open went out before the terminal was built");
    assert.deepEqual([opening.args.cols, opening.args.rows], opening.fitted);
    assert.equal(await secretOpen(), false, "no prompt with a saved secret");
    assert.deepEqual(await tabNames(), [["fixture", false], ["fixture", true]]);
    await prompt();
    assert.ok(await run("echo second-$((1+1))", /^second-2\s*$/));
    assert.deepEqual(await tabMenu(0), [["Close", false], ["Close others", false], ["Close all", false]]);
    await js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))");

    // The first tab's shell is gone once its tab closes.
    await app.wd.click(await app.wd.find("#tabs .tab:first-child .tab-close"));
    await until("one tab", async () => (await tabNames()).length === 1);
    assert.deepEqual(await tabNames(), [["fixture", true]]);
    await until("the remote shell to end", () => !existsSync(`/proc/${shellPid}`), SLOW);
    assert.match(await js("return document.getElementById('status-text').textContent"), /1 open session$/);
    assert.deepEqual((await tabMenu(0))[1], ["Close others", true], "disabled with one tab");
    await js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))");
  });

  // Keys typed through the driver after a pointer action lose their shift state, so this runs late.
  test("a click reaches a program that tracks the mouse as raw bytes", async () => {
    await prompt();
    // Mouse tracking without SGR mode: the default encoding, reported as one byte per value.
    await typeInTerminal(app, `stty raw -echo; printf '\\033[?1000h'; head -c 12 | od -An -tx1; printf '\\033[?1000l'; stty sane${KEY.enter}`);
    const want = await clickPastColumn95(app);
    await until("the press and release reports", async () => (await screen()).some((r) => r.trim() === want), SLOW);
    await until("mouse tracking off", () => js(`return ${visibleTerminal}.term.modes.mouseTrackingMode === 'none'`), SLOW);
    await prompt();
  });

  test("the server dies: the end line, the reconnect offer and a failed reconnect", async () => {
    await sshd.kill();
    await until("the reconnect offer", () => screenHas(/^Press Enter to reconnect\./), SLOW);
    assert.ok(await screenHas(/^\[session closed/));
    assert.equal(await js("return document.querySelector('.view:not([hidden]) .monitor-bar').classList.contains('stale')"), true);
    // Typing is swallowed while the offer is armed.
    await typeInTerminal(app, "x");
    assert.equal(await screenHas(/^x$/), false);
    // Enter reconnects with the saved secret; the dead server fails it, with the vault hint and a new offer.
    await typeInTerminal(app, KEY.enter);
    await until("the failure", () => screenHas(/^Connection failed: /), SLOW);
    await until("the vault hint", () => screenHas(/^Used the vault password\. If it changed, edit the connection to update it\./));
    const offers = async () => (await screen()).filter((row) => row.startsWith("Press Enter to reconnect.")).length;
    await until("a second offer", async () => (await offers()) === 2);
    assert.equal(await secretOpen(), false);
    await app.wd.click(await app.wd.find("#tabs .tab .tab-close"));
    await until("the empty state", () => js("return !document.getElementById('empty-state').hidden && document.getElementById('tabs').hidden"));
    assert.match(await js("return document.getElementById('status-text').textContent"), /0 open sessions$/);
  });
});

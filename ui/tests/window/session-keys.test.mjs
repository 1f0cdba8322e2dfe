// The window's keys in the real program under Xvfb, with local shells on
// real pseudo-terminals, keys sent at the X level (xdotool) so that they
// pass GTK and WebKit as a keyboard's do: Ctrl+PageUp and Ctrl+PageDown
// switch tabs from inside a terminal and its view takes the keys, nothing of
// them reaching the shell; Ctrl+Shift+Tab leaves the terminal for its tab;
// a dialog keeps its keys. The strip keeps the active tab in view when the
// tab changes and when the strip narrows (the assistant panel opening, at
// its 40 % in a narrow window).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { dataFolder, start, terminalRows, until, visibleTerminal, xdo } from "./app.mjs";

const SLOW = 30000;
const TABS = 7;

describe("the window's keys and the tab strip", () => {
  let app;
  before(async () => {
    app = await start({ XDG_DATA_HOME: dataFolder(null), SHELL: "/bin/bash" });
    await app.wd.setWindowRect({ width: 800, height: 600 });
    await until("the local button", () => app.js("return !document.getElementById('local-split').hidden"));
  });
  after(async () => app?.win.close());

  const js = (body, ...args) => app.js(body, ...args);
  const active = () => js("return document.querySelector('#tabs .tab.active')?.id ?? null");
  // A tab by its id, the terminal of a view by the view's id, or another element's id.
  const focused = () => js(`const a = document.activeElement;
    if (a?.getAttribute('role') === 'tab') return a.id;
    if (a?.classList.contains('xterm-helper-textarea')) return 'terminal of ' + a.closest('.view').id;
    return a?.id || a?.tagName || null;`);
  // The active tab's box against the strip's, and whether the strip overflows.
  const strip = () => js(`const s = document.getElementById('tabs'); const b = s.getBoundingClientRect();
    const a = s.querySelector('.tab.active').getBoundingClientRect();
    return { shown: a.left >= b.left - 0.5 && a.right <= b.left + s.clientWidth + 0.5, overflows: s.scrollWidth > s.clientWidth };`);
  const screen = () => terminalRows(app);
  const ready = (n) => until(`the prompt in tab ${n}`, async () => (await screen()).some((row) => /[$#]\s*$/.test(row)), SLOW);
  // Runs a command typed at the X level in the visible terminal; answers once a row matches.
  const run = async (command, want) => {
    xdo(app, "type", `${command}\n`);
    await until(`${command} to print`, async () => (await screen()).some((row) => want.test(row)), SLOW);
  };

  test("Ctrl+PageDown and Ctrl+PageUp switch tabs from a terminal, which takes the keys; the active tab stays in view", async () => {
    for (let n = 1; n <= TABS; n++) {
      await app.wd.click(await app.wd.find("#btn-local"));
      await until(`tab ${n}`, async () => (await active()) === `tab-${n}`);
      assert.equal((await strip()).shown, true, `tab ${n}, just opened, is in view`);
    }
    assert.equal((await strip()).overflows, true, "at 800 px the strip overflows");
    await ready(TABS);
    assert.equal(await focused(), `terminal of view-${TABS}`);

    // The shell echoes what reaches it: cat -v would show the keys' sequences (^[[6;5~) on its line.
    await run("cat -v", /cat -v$/);
    xdo(app, "key", "ctrl+Next");
    await until("the first tab (wrapping around)", async () => (await active()) === "tab-1");
    assert.equal(await focused(), "terminal of view-1", "the new tab's terminal has the focus");
    assert.equal((await strip()).shown, true, "the first tab scrolled into view");
    xdo(app, "key", "ctrl+Prior");
    await until("the last tab again", async () => (await active()) === `tab-${TABS}`);
    assert.equal(await focused(), `terminal of view-${TABS}`);
    assert.equal((await strip()).shown, true);
    xdo(app, "type", "after\n");
    await until("cat's echo", async () => (await screen()).filter((row) => row === "after").length === 2, SLOW);
    xdo(app, "key", "ctrl+c");

    xdo(app, "key", "ctrl+Prior");
    await until("the tab before", async () => (await active()) === `tab-${TABS - 1}`);
    await ready(TABS - 1);
    await run("echo in-$((6*7))", /^in-42$/);
  });

  test("the assistant panel takes 40 % of a narrow window, and the active tab stays in view beside it", async () => {
    xdo(app, "key", "ctrl+Next");
    await until("the last tab", async () => (await active()) === `tab-${TABS}`);
    for (const [width, panel] of [[800, 320], [900, 360], [1366, 380]]) {
      await app.wd.setWindowRect({ width, height: 600 });
      await until(`a window ${width} px wide`, () => js("return window.innerWidth === arguments[0]", width));
      if (!(await js("return !document.getElementById('copilot').hidden"))) await app.wd.click(await app.wd.find("#btn-copilot"));
      await until(`the panel at ${width} px`, async () => Math.abs((await js("return document.getElementById('copilot').getBoundingClientRect().width")) - panel) < 1);
      await until(`the active tab in view at ${width} px`, async () => (await strip()).shown);
    }
    await app.wd.setWindowRect({ width: 800, height: 600 });
    await until("the narrow window", async () => (await js("return window.innerWidth")) === 800);
    await until("the strip beside the panel overflowing", async () => (await strip()).overflows);
    await until("the last tab in view beside the panel", async () => (await strip()).shown);
    await app.wd.click(await app.wd.find("#btn-copilot"));
  });

  test("Ctrl+Shift+Tab leaves a terminal for its tab; the terminal's menu names the key and does the same", async () => {
    await js(`${visibleTerminal}.focus()`);
    xdo(app, "key", "ctrl+shift+Tab");
    await until("the focus on the tab", async () => (await focused()) === `tab-${TABS}`);
    xdo(app, "key", "Left", "Return");
    await until("the tab before, its terminal focused", async () => (await focused()) === `terminal of view-${TABS - 1}`);

    await js(`const host = document.querySelector('.view:not([hidden]) .terminal-host'); const box = host.getBoundingClientRect();
      host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 40, clientY: box.top + 40 }));`);
    const entries = await js("return [...document.querySelectorAll('.context-menu .menu-item')].map((b) => [b.querySelector('.menu-label').textContent, b.querySelector('.menu-shortcut')?.textContent ?? ''])");
    assert.deepEqual(entries.find(([label]) => label === "Move the focus to the tabs"), ["Move the focus to the tabs", "Ctrl+Shift+Tab"]);
    const items = await app.wd.findAll(".context-menu .menu-item");
    await app.wd.click(items[entries.findIndex(([label]) => label === "Move the focus to the tabs")]);
    await until("the focus on the tab from the menu", async () => (await focused()) === `tab-${TABS - 1}`);
    // A tab is named by its title alone, not by its close button.
    assert.deepEqual(await js("const t = document.activeElement; return [t.getAttribute('aria-labelledby'), document.getElementById(t.getAttribute('aria-labelledby')).textContent]"), [`tab-${TABS - 1}-name`, "bash"]);
  });

  test("an open dialog keeps the window's keys to itself", async () => {
    await app.wd.click(await app.wd.find("#btn-new-conn"));
    await until("the editor", () => js("return document.getElementById('conn-dialog')?.open"));
    const inside = await focused();
    xdo(app, "key", "ctrl+Next");
    // The key reaches the page (a Tab after it moves on inside the dialog) and switches nothing.
    xdo(app, "key", "Tab");
    await until("the Tab key's move", async () => (await focused()) !== inside);
    assert.equal(await active(), `tab-${TABS - 1}`);
    assert.equal(await js("return document.getElementById('conn-dialog').contains(document.activeElement)"), true);
    xdo(app, "key", "Escape");
    await until("the editor to close", () => js("return !document.getElementById('conn-dialog').open"));
  });
});

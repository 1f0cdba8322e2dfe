// The session tabs from the keyboard in the real window, with local shells
// on real pseudo-terminals: the strip is one stop of the Tab key at its
// active tab, the arrows, Home and End move along it, Enter or Space
// activates and the view takes the focus, Delete closes; after every action
// of the tab menu the active view has the focus, so a later Enter reaches it.
// Keys go where the page's focus is (WebDriver key actions), and what they
// did is read back from the terminals.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { dataFolder, start, terminalRows, until } from "./app.mjs";

const KEY = { enter: "\uE007", tab: "\uE004", left: "\uE012", right: "\uE014", home: "\uE011", end: "\uE010", space: " ", del: "\uE017" };
const SLOW = 30000;

describe("session tabs from the keyboard", () => {
  let app;
  before(async () => {
    app = await start({ XDG_DATA_HOME: dataFolder(null), SHELL: "/bin/bash" });
    await until("the local button", () => app.js("return !document.getElementById('local-split').hidden"));
  });
  after(async () => app?.win.close());

  const js = (body, ...args) => app.js(body, ...args);
  const keys = (...values) => app.wd.keys(...values);
  const screen = () => terminalRows(app);
  const tabs = () => js("return [...document.querySelectorAll('#tabs .tab')].map((t) => t.id + (t.getAttribute('aria-selected') === 'true' ? '*' : ''))");
  // What has the focus: a tab by its id, the visible terminal, or another element's id.
  const focused = () => js(`const a = document.activeElement;
    if (a?.getAttribute('role') === 'tab') return a.id;
    if (a?.classList.contains('xterm-helper-textarea')) return a.closest('.view:not([hidden])') ? 'terminal' : 'hidden terminal';
    return a?.id || a?.tagName || null;`);
  const prompts = async () => (await screen()).filter((row) => /[$#]\s*$/.test(row)).length;
  // A shell takes input once its id has come back: the paste entry tells.
  const opened = () => until("the session id", async () => {
    await js(`const host = document.querySelector('.view:not([hidden]) .terminal-host'); const box = host.getBoundingClientRect();
      host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 40, clientY: box.top + 40 }));`);
    const paste = await js("return [...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.querySelector('.menu-label').textContent === 'Paste')?.disabled");
    await js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
    return paste === false;
  }, SLOW);
  const openShell = async (count) => {
    await app.wd.click(await app.wd.find("#btn-local"));
    await until(`tab ${count}`, async () => (await tabs()).length === count);
    await until("the prompt", async () => (await prompts()) > 0, SLOW);
    await opened();
  };
  // From the tree, where the sidebar's keys act, the Tab key goes on to the strip.
  const tabIntoStrip = async () => {
    await js("document.getElementById('tree').focus()");
    await keys(KEY.tab);
  };
  // A real right click on a tab, then a real click on an entry of its menu.
  const tabMenu = async (id, entry) => {
    await app.wd.clickAt(await app.wd.find(`#${id}`), 0, 0, 2);
    await until("the tab menu", () => js("return !!document.querySelector('.context-menu')"));
    const items = await app.wd.findAll(".context-menu .menu-item");
    const labels = await js("return [...document.querySelectorAll('.context-menu .menu-label')].map((l) => l.textContent)");
    await app.wd.click(items[labels.indexOf(entry)]);
  };

  test("Tab reaches the active tab; the arrows move, Enter activates and the view takes the keys", async () => {
    await openShell(1);
    await openShell(2);
    assert.deepEqual(await tabs(), ["tab-1", "tab-2*"]);
    await tabIntoStrip();
    assert.equal(await focused(), "tab-2", "the active tab is the strip's one stop");
    await keys(KEY.left);
    assert.equal(await focused(), "tab-1");
    assert.deepEqual(await tabs(), ["tab-1", "tab-2*"], "moving the focus activates nothing");
    await keys(KEY.left);
    assert.equal(await focused(), "tab-2", "the arrows wrap around");
    await keys(KEY.right, KEY.enter);
    assert.deepEqual(await tabs(), ["tab-1*", "tab-2"]);
    assert.equal(await focused(), "terminal");
    await keys("echo one-$((1+1))", KEY.enter);
    await until("the command in the first tab", async () => (await screen()).some((row) => row === "one-2"), SLOW);
  });

  test("after Close others the remaining view has the focus and Enter starts its shell again", async () => {
    await keys("exit", KEY.enter);
    await until("the offer", async () => (await screen()).some((row) => row.startsWith("Press Enter to start the terminal again.")), SLOW);
    await tabMenu("tab-1", "Close others");
    await until("one tab", async () => (await tabs()).length === 1);
    assert.equal(await focused(), "terminal");
    const before = await prompts();
    await keys(KEY.enter);
    await until("the new shell's prompt", async () => (await prompts()) > before, SLOW);
    await opened();
  });

  test("Home, End and Space; Delete closes the focused tab and the active view keeps the keys", async () => {
    await openShell(2);
    assert.deepEqual(await tabs(), ["tab-1", "tab-3*"]);
    await tabIntoStrip();
    assert.equal(await focused(), "tab-3");
    await keys(KEY.home);
    assert.equal(await focused(), "tab-1");
    await keys(KEY.space);
    assert.deepEqual(await tabs(), ["tab-1*", "tab-3"]);
    assert.equal(await focused(), "terminal");
    await tabIntoStrip();
    await keys(KEY.end);
    assert.equal(await focused(), "tab-3");
    await keys(KEY.del);
    await until("one tab", async () => (await tabs()).length === 1);
    assert.deepEqual(await tabs(), ["tab-1*"]);
    assert.equal(await focused(), "terminal");
    // No shifted characters: keys sent after the driver's pointer actions lose their shift state.
    await keys("echo still-alive", KEY.enter);
    await until("the command after Delete", async () => (await screen()).some((row) => row === "still-alive"), SLOW);

    await tabMenu("tab-1", "Close");
    await until("the empty state", () => js("return !document.getElementById('empty-state').hidden"));
    assert.equal(await focused(), "empty-new-conn", "with no tab left, the empty state's button");
  });
});

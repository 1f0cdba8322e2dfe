// The remote files panel on a large folder, in the real window against a
// real OpenSSH server: the panel lists and scrolls with a screenful of rows
// in the page (how long the window takes to answer meanwhile is printed; the
// figure itself is bench/scale/files.mjs's), every file can be reached, a refresh leaves nothing of the old
// listing behind, and the keyboard's menu and F2 act on the selected entry.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, dataFolder, dialogScript, start, until, xdo } from "./app.mjs";

const ID = "52111111-1111-4111-8111-111111111111";
const KEY = { enter: "\uE007", end: "\uE010", home: "\uE011", down: "\uE015", pageDown: "\uE00F", f2: "\uE032", escape: "\uE00C" };
const SLOW = 60000;
// Large enough that drawing every row, or a formatter per row, blocks the
// page for seconds; small enough for a CI machine of two cores.
const COUNT = 20000;
const name = (i) => `f${String(i).padStart(6, "0")}.txt`;
const LAST = name(COUNT - 1);

describe("remote files panel on a large folder", () => {
  let sshd;
  let app;
  let remote;

  before(async () => {
    sshd = await startSshd(buildDir);
    remote = mkdtempSync(join(tmpdir(), "qarn-files-large-"));
    chmodSync(remote, 0o755);
    mkdirSync(join(remote, "folder"));
    for (let i = 0; i < COUNT; i++) writeFileSync(join(remote, name(i)), "");
    execFileSync("chown", ["-R", sshd.user, remote]);
    const tree = {
      folders: [],
      connections: [{ id: ID, folderId: null, name: "large", protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } }],
    };
    app = await start({ XDG_DATA_HOME: dataFolder(tree), QARN_TEST_DIALOGS: dialogScript().file });
    await app.wd.click(await app.wd.find("#tree .node-name"));
    await app.wd.click(await app.wd.find("#btn-connect"));
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}${KEY.enter}`);
    await until("the home folder", async () => (await js("return document.getElementById('files-path').value")) === `/home/${sshd.user}`, SLOW);
  });
  after(async () => {
    await app?.win.close();
    await sshd?.stop();
    if (remote) rmSync(remote, { recursive: true, force: true });
  });

  const js = (body, ...args) => app.js(body, ...args);
  const status = () => js("return document.getElementById('files-status').textContent");
  const shownStatus = `1 folder · ${COUNT} files`;
  // The rows on screen, in the page's order: [name, selected].
  const drawn = () => js(`return [...document.querySelectorAll('#files-list .files-row')].map((r) => [r.querySelector('.files-name').textContent, r.classList.contains('selected')])`);
  // Whether the row of `name` is drawn and lies whole inside the list's view.
  const seen = (rowName) => js(`const list = document.getElementById('files-list').getBoundingClientRect();
    const row = [...document.querySelectorAll('#files-list .files-row')].find((r) => r.querySelector('.files-name').textContent === arguments[0]);
    if (!row) return false;
    const box = row.getBoundingClientRect();
    return box.top >= list.top && box.bottom <= list.bottom && box.height > 0;`, rowName);
  // The row of `name` as a WebDriver element, for a real click.
  const rowElement = async (rowName) => {
    const found = await js(`return [...document.querySelectorAll('#files-list .files-row')].find((r) => r.querySelector('.files-name').textContent === arguments[0]) ?? null`, rowName);
    if (!found) throw new Error(`no row ${rowName}`);
    return Object.values(found)[0];
  };
  const menu = () => js("return [...document.querySelectorAll('.context-menu .menu-item')].map((b) => b.querySelector('.menu-label').textContent)");

  /**
   * Runs `steps` while measuring how long the window takes to answer: the
   * page's longest gap between ticks of a 20 ms timer, and the longest round
   * trip of a script sent through the window meanwhile.
   */
  async function answering(steps) {
    await js(`const gaps = { max: 0, last: performance.now() };
      window.__gaps = gaps;
      clearInterval(window.__gapTimer);
      window.__gapTimer = setInterval(() => { const now = performance.now(); gaps.max = Math.max(gaps.max, now - gaps.last); gaps.last = now; }, 20);`);
    let done = false;
    let roundTrip = 0;
    const probe = (async () => {
      while (!done) {
        const sent = Date.now();
        await js("return 1");
        roundTrip = Math.max(roundTrip, Date.now() - sent);
      }
    })();
    try {
      await steps();
    } finally {
      done = true;
      await probe;
    }
    const gap = await js("clearInterval(window.__gapTimer); return window.__gaps.max");
    return { gap, roundTrip };
  }

  test("the folder lists and scrolls, and every file can be reached", async (t) => {
    assert.equal(await js("return document.getElementById('files-list').getAttribute('aria-label')"), "Files on the server");
    const times = await answering(async () => {
      await js("const f = document.getElementById('files-path'); f.value = arguments[0]; f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))", remote);
      await until("the large folder", async () => (await status()) === shownStatus, SLOW);
      // Scrolled down by the wheel's steps and by jumps, to the end.
      for (const to of [0.1, 0.35, 0.5, 0.8, 1]) {
        await js("const l = document.getElementById('files-list'); l.scrollTop = (l.scrollHeight - l.clientHeight) * arguments[0]; l.dispatchEvent(new Event('scroll'))", to);
        await until("rows at the new place", async () => (await drawn()).length > 0);
      }
    });
    t.diagnostic(`the page's longest block ${Math.round(times.gap)} ms, the slowest answer ${times.roundTrip} ms`);

    await until("the last file in view", () => seen(LAST));
    const rows = await drawn();
    assert.ok(rows.length < 200, `${rows.length} rows drawn for ${COUNT}`);
    assert.equal(rows.at(-1)[0], LAST);
    // Assistive technology is told each drawn row's place among all of them: "..", the folder, the files.
    assert.deepEqual(await js("const r = [...document.querySelectorAll('#files-list .files-row')].at(-1); return [r.getAttribute('aria-posinset'), r.getAttribute('aria-setsize')]"), [String(COUNT + 2), String(COUNT + 2)]);
    assert.equal(await js("return document.getElementById('files-list').getAttribute('aria-label')"), "Files on the server");

    // By keyboard: Home selects the first entry (the folder), End the last file.
    await app.wd.click(await rowElement(LAST));
    await app.wd.keys(KEY.home);
    await until("the first entry in view", () => seen("folder"));
    assert.deepEqual((await drawn()).find((r) => r[1]), ["folder", true]);
    await app.wd.keys(KEY.down, KEY.pageDown);
    await app.wd.keys(KEY.end);
    await until("the last entry in view", () => seen(LAST));
    assert.deepEqual((await drawn()).filter((r) => r[1]), [[LAST, true]]);
  });

  test("a refresh replaces the rows and leaves no listener on them", async () => {
    // Every listener added from now on to a row of the list is noted.
    await js(`window.__rowListeners = 0;
      const add = EventTarget.prototype.addEventListener;
      EventTarget.prototype.addEventListener = function (...args) {
        if (this instanceof Element && this.closest?.('#files-list .files-row')) window.__rowListeners++;
        return add.apply(this, args);
      };
      window.__oldRow = document.querySelector('#files-list .files-row');`);
    for (let round = 0; round < 3; round++) {
      await js("document.getElementById('files-refresh').click()");
      await until("the listing again", async () => (await status()) === shownStatus && (await js("return !window.__oldRow.isConnected")), SLOW);
      await js("window.__oldRow = document.querySelector('#files-list .files-row')");
    }
    const rows = await drawn();
    assert.ok(rows.length > 0 && rows.length < 200, `${rows.length} rows drawn`);
    assert.equal(await seen(LAST), true, "the folder listed again stays where it was scrolled");
    // Scrolled through, the new rows are drawn as they come into view: none takes a listener.
    await js("const l = document.getElementById('files-list'); l.scrollTop = l.scrollHeight / 2");
    await until("rows in the middle", async () => (await drawn()).some((r) => r[0].startsWith("f01")));
    assert.equal(await js("return window.__rowListeners"), 0);
  });

  test("the keyboard's menu opens at the selected entry's row; F2 renames it", async () => {
    const target = name(7);
    await until("the entry drawn", async () => {
      await js("const l = document.getElementById('files-list'); l.scrollTop = 0; l.dispatchEvent(new Event('scroll'))");
      return seen(target);
    });
    await app.wd.click(await rowElement(target));
    const row = () => js(`const r = [...document.querySelectorAll('#files-list .files-row')].find((n) => n.querySelector('.files-name').textContent === arguments[0]).getBoundingClientRect(); return { left: r.left, top: r.top, bottom: r.bottom }`, target);
    const place = () => js("const m = document.querySelector('.context-menu').getBoundingClientRect(); return { left: m.left, top: m.top }");
    const openers = [
      // At the X level, as a keyboard sends them: the web view's own handling
      // of the two keys runs too (WebDriver's keys do not reach it).
      ["Shift+F10", () => xdo(app, "key", "shift+F10")],
      ["the menu key", () => xdo(app, "key", "Menu")],
    ];
    for (const [what, open] of openers) {
      await open();
      await until(`the menu from ${what}`, () => js("return !!document.querySelector('.context-menu')"));
      assert.deepEqual(await menu(), ["Download…", "Open in terminal", "Rename…", "Copy path", "Delete"], what);
      // At the row, not at the list's corner where the web view's own menu
      // would be: within a row's height of it, as a late layout change of a
      // loaded machine may move the row a few pixels after the menu is placed.
      const [r, m] = [await row(), await place()];
      const rowHeight = r.bottom - r.top;
      assert.ok(m.top >= r.top - rowHeight && m.top <= r.bottom + rowHeight && m.left >= r.left, `${what}: menu at ${JSON.stringify(m)}, row at ${JSON.stringify(r)}`);
      await app.wd.keys(KEY.escape);
      await until("the menu closed", async () => !(await js("return !!document.querySelector('.context-menu')")));
    }

    await js("document.getElementById('files-list').focus()");
    await app.wd.keys(KEY.f2);
    await until("the rename prompt", () => js("return document.getElementById('prompt-dialog').open"));
    assert.deepEqual(await js("return [document.getElementById('prompt-title').textContent, document.getElementById('prompt-input').value]"), ["Rename", target]);
    await app.wd.keys(KEY.escape);
    await until("the prompt closed", async () => !(await js("return document.getElementById('prompt-dialog').open")));

    // Ctrl+click adds to the selection through the list's one listener; the menu acts on both.
    const mouse = (rowName, type, ctrlKey) => js(`const row = [...document.querySelectorAll('#files-list .files-row')].find((r) => r.querySelector('.files-name').textContent === arguments[0]);
      const box = row.getBoundingClientRect();
      row.dispatchEvent(new MouseEvent(arguments[1], { bubbles: true, cancelable: true, ctrlKey: arguments[2], clientX: box.left + 5, clientY: box.top + 5 }));`, rowName, type, ctrlKey);
    await mouse(name(9), "click", true);
    assert.deepEqual((await drawn()).filter((r) => r[1]).map((r) => r[0]), [target, name(9)]);
    await mouse(name(9), "contextmenu", false);
    assert.equal((await menu())[0], "Download 2 files…");
    await app.wd.keys(KEY.escape);
  });
});

// The connection tree at 50,000 connections in ~2,800 folders against the
// real back end: each step (a filter typed, every folder opened, a rename in
// the editor, a folder deleted) ends, the page holds a screenful of rows, and
// afterwards connections.json holds every record, changed only as the steps
// changed it. How long the window takes to answer is bench/scale/tree.mjs's
// figure; here the slowest answer of each step is only printed, and a step
// that never ends (the whole tree rebuilt per key took minutes at this size)
// fails on its wait.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { performance } from "node:perf_hooks";
import { dataFolder, dialogScript, start, storedTree, until } from "./app.mjs";
import { bigTree, leafFolders } from "./big-tree.mjs";

const COUNT = 50000;
const ROW_PX = 28;
const KEY = { f2: "\uE032", del: "\uE017", home: "\uE011", end: "\uE010", pageUp: "\uE00E" };

describe("connection tree at 50,000 connections", () => {
  const tree = bigTree(COUNT);
  const data = dataFolder(tree);
  const dialogs = dialogScript();
  const [leaf] = leafFolders(tree);
  const renamedId = tree.connections.find((c) => c.folderId !== null && c.folderId !== leaf.folder.id).id;
  let app;

  // Starts a step with `trigger`, then asks the page for `done` until it
  // holds; the slowest round trip, the trigger's own included, is printed.
  const step = async (t, what, trigger, done) => {
    let slowest = 0;
    const timed = async (fn) => {
      const t0 = performance.now();
      const value = await fn();
      slowest = Math.max(slowest, performance.now() - t0);
      return value;
    };
    await timed(trigger);
    await until(what, () => timed(() => app.js(`return ${done}`)), 60000);
    t.diagnostic(`${what}: the slowest answer took ${slowest.toFixed(0)} ms`);
  };
  const drawn = () => app.js("return document.querySelectorAll('#tree .node').length");

  before(async () => {
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogs.file }, { timeoutMs: 120000 });
  });
  after(async () => app?.win.close());

  test("a filter shows the matches below closed folders, and clearing it the top again", async (t) => {
    const top = tree.folders.filter((f) => f.parentId === null).length + tree.connections.filter((c) => c.folderId === null).length;
    const listed = () => app.js("return document.querySelector('#tree .tree-rows').style.height");
    assert.equal(await listed(), `${top * ROW_PX}px`, "the top level, closed");
    await step(t, "the filtered rows", async () => app.wd.sendKeys(await app.wd.find("#tree-filter"), "db-7"),
      `(() => { const names = [...document.querySelectorAll('#tree .node:not(.folder) .node-name')].map((n) => n.textContent);
        return names.length > 0 && names.every((n) => n.includes('db-7')); })()`);
    await step(t, "the cleared filter",
      () => app.js("const f = document.getElementById('tree-filter'); f.value = ''; f.dispatchEvent(new Event('input'))"),
      `document.querySelector('#tree .tree-rows')?.style.height === '${top * ROW_PX}px' && !document.querySelector('#tree .node[aria-expanded="true"]')`);
  });

  test("every folder opened at once: every row is in the list, a screenful in the page", async (t) => {
    const all = tree.folders.length + tree.connections.length;
    await step(t, "every folder open", () => app.js("document.getElementById('tree').qarnTree.setOpen(arguments[0], true)", tree.folders.map((f) => f.id)),
      `document.querySelector('#tree .tree-rows').style.height === '${all * ROW_PX}px'`);
    assert.ok(await drawn() < 100, `${await drawn()} rows in the page`);
    // The end of the list: the last connection at the top level.
    await step(t, "the end of the list", () => app.js("const t = document.getElementById('tree'); t.scrollTop = t.scrollHeight"),
      `(() => { const rows = document.querySelectorAll('#tree .node'); const last = rows[rows.length - 1];
        return last?.getAttribute('aria-level') === '1' && last.getAttribute('aria-posinset') === last.getAttribute('aria-setsize'); })()`);
    assert.ok(await drawn() < 100);
  });

  test("Home, End and the page keys move the selection along every row, the selected row drawn and in view", async (t) => {
    const selected = `(() => { const t = document.getElementById('tree'); const row = t.querySelector('.node[aria-selected="true"]');
      if (!row || t.getAttribute('aria-activedescendant') !== row.id) return null;
      const r = row.getBoundingClientRect(), v = t.getBoundingClientRect();
      return r.top >= v.top - 1 && r.bottom <= v.bottom + 1 ? { id: row.dataset.id, level: row.getAttribute('aria-level'),
        last: row.getAttribute('aria-posinset') === row.getAttribute('aria-setsize'), first: row.getAttribute('aria-posinset') === '1' } : null; })()`;
    const press = async (key) => app.wd.sendKeys(await app.wd.find("#tree"), key);
    await step(t, "the last row selected", () => press(KEY.end), `(${selected})?.last && (${selected}).level === '1'`);
    const last = await app.js(`return ${selected}`);
    await step(t, "a page up", () => press(KEY.pageUp), `(${selected}) !== null && (${selected}).id !== '${last.id}'`);
    await step(t, "the first row selected", () => press(KEY.home),
      `(${selected})?.first && (${selected}).level === '1' && document.getElementById('tree').scrollTop === 0`);
    assert.ok(await drawn() < 100);
  });

  test("a rename in the editor shows the row renamed", async (t) => {
    await app.js("document.getElementById('tree').qarnTree.select(arguments[0])", renamedId);
    await app.wd.sendKeys(await app.wd.find("#tree"), KEY.f2);
    await until("the editor", () => app.js("return document.getElementById('conn-dialog')?.open === true"));
    await app.js("document.querySelector('#conn-form [name=name]').value = 'renamed at scale'");
    await step(t, "the renamed row", async () => app.wd.click(await app.wd.find("#conn-save")),
      `!document.getElementById('conn-dialog').open && document.querySelector('#tree .node[data-id="${renamedId}"] .node-name')?.textContent === 'renamed at scale'`);
  });

  test("a folder deleted goes with its rows, and the file keeps every other record", async (t) => {
    await app.js("document.getElementById('tree').qarnTree.select(arguments[0])", leaf.folder.id);
    dialogs.answer(true);
    await step(t, "the folder gone", async () => app.wd.sendKeys(await app.wd.find("#tree"), KEY.del),
      `!document.querySelector('#tree .node[data-id="${leaf.folder.id}"]') && document.getElementById('btn-delete').disabled`);
    await until("the file", () => !storedTree(data).folders.some((f) => f.id === leaf.folder.id), 30000);
    const stored = storedTree(data);
    const gone = new Set(leaf.connections);
    const want = tree.connections.filter((c) => !gone.has(c.id)).map((c) => (c.id === renamedId ? { ...c, name: "renamed at scale" } : c));
    assert.equal(stored.connections.length, COUNT - gone.size);
    assert.deepEqual(stored.connections, want);
    assert.deepEqual(stored.folders, tree.folders.filter((f) => f.id !== leaf.folder.id));
  });
});

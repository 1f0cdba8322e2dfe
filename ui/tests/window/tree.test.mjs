// The connection tree and the folder dialog against the real back end.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { buildDir, command, dataFolder, dialogScript, start, storedTree, until } from "./app.mjs";

const PROD = "11111111-1111-4111-8111-111111111111";
const STAGE = "12111111-1111-4111-8111-111111111111";
const WEB = "21111111-1111-4111-8111-111111111111";
const JUMP = "31111111-1111-4111-8111-111111111111";
const TREE = {
  folders: [{ id: PROD, parentId: null, name: "Production" }, { id: STAGE, parentId: PROD, name: "Staging" }],
  connections: [
    { id: WEB, folderId: PROD, name: "web-01", protocol: "ssh", host: "10.0.0.11", port: 22, username: "deploy" },
    { id: JUMP, folderId: null, name: "jump", protocol: "ssh", host: "bastion.example.org", port: 22, username: "ops" },
  ],
};

const KEY = { down: "\uE015", up: "\uE013", right: "\uE014", left: "\uE012", enter: "\uE007", f2: "\uE032", del: "\uE017" };

describe("connection tree", () => {
  const data = dataFolder(TREE);
  const dialogs = dialogScript();
  let app;
  const rows = () => app.js("return [...document.querySelectorAll('#tree .node')].map((n) => (n.classList.contains('selected') ? '*' : '') + n.querySelector('.node-name').textContent)");
  const rowOf = (name) => app.wd.find(`#tree .node[data-id="${name}"]`);
  const press = async (key) => app.wd.sendKeys(await app.wd.find("#tree"), key);
  const drop = (text, targetId) => app.js(`const dt = new DataTransfer(); dt.setData('text/plain', arguments[0]);
    const target = arguments[1] ? document.querySelector('#tree .node[data-id="' + arguments[1] + '"]') : document.getElementById('tree');
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));`, text, targetId);

  before(async () => {
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogs.file });
  });
  after(async () => app?.win.close());

  test("folders come first and open by click, keyboard and filter", async () => {
    assert.deepEqual(await rows(), ["Production", "jump"]);
    assert.equal(await app.js("return document.querySelector('#tree .node.ssh .node-detail').textContent"), "bastion.example.org");
    await app.wd.click(await app.wd.find(`#tree .node[data-id="${PROD}"] .chevron`));
    assert.deepEqual(await rows(), ["*Production", "Staging", "web-01", "jump"]);
    assert.equal(await app.js("return localStorage.getItem('qarn.tree.expanded')"), JSON.stringify([PROD]));
    await press(KEY.left);
    assert.deepEqual(await rows(), ["*Production", "jump"]);
    await press(KEY.up);
    assert.deepEqual(await rows(), ["*Production", "jump"], "ArrowUp on the first row keeps it");
    await press(KEY.right);
    await press(KEY.down);
    await press(KEY.down);
    assert.deepEqual(await rows(), ["Production", "Staging", "*web-01", "jump"]);
    assert.equal(await app.js("return document.getElementById('btn-edit').disabled"), false);

    // The filter is shown on the next frame, with the latest text.
    const rowsBecome = (want, what) => until(what, async () => JSON.stringify(await rows()) === JSON.stringify(want));
    await app.wd.sendKeys(await app.wd.find("#tree-filter"), "BASTION");
    await rowsBecome(["jump"], "the host matched, ignoring case");
    await app.js("const f = document.getElementById('tree-filter'); f.value = 'nothing'; f.dispatchEvent(new Event('input'))");
    await until("no match", () => app.js("return document.querySelector('#tree .tree-empty')?.textContent === 'Nothing found.'"));
    await app.js("const f = document.getElementById('tree-filter'); f.value = ''; f.dispatchEvent(new Event('input'))");
    await rowsBecome(["Production", "Staging", "*web-01", "jump"], "the stored open state back");
  });

  test("the tree is named and its items carry their level and place", async () => {
    const items = () => app.js(`return [...document.querySelectorAll('#tree [role=treeitem]')].map((n) =>
      [n.querySelector('.node-name').textContent, ...['aria-level', 'aria-posinset', 'aria-setsize', 'aria-expanded'].map((a) => n.getAttribute(a))].join(' '))`);
    assert.equal(await app.js("return document.getElementById('tree').getAttribute('aria-label')"), "Connections");
    assert.deepEqual(await items(), ["Production 1 1 2 true", "Staging 2 1 2 false", "web-01 2 2 2 ", "jump 1 2 2 "]);
    // The tree has the focus; the selected item is its active descendant.
    await app.wd.click(await rowOf(WEB));
    assert.equal(await app.js("const t = document.getElementById('tree'); return document.getElementById(t.getAttribute('aria-activedescendant'))?.dataset.id"), WEB);
  });

  test("the folder dialog creates a folder inside the selected one", async () => {
    await app.wd.click(await rowOf(PROD));
    await app.wd.click(await app.wd.find("#btn-new-folder"));
    await until("the folder dialog", () => app.js("return document.getElementById('folder-dialog').open"));
    const choices = await app.js("const s = document.getElementById('folder-parent'); return [s.value, [...s.options].map((o) => o.textContent)]");
    assert.deepEqual(choices, [PROD, ["(root)", "Production", "Production / Staging"]]);
    await app.wd.sendKeys(await app.wd.find("#folder-name"), "   ");
    await app.wd.click(await app.wd.find("#folder-save"));
    assert.equal(await app.js("return document.getElementById('folder-error').textContent"), "Enter a name for the folder.");
    assert.equal(await app.js("return document.getElementById('folder-dialog').open"), true, "a blank name keeps the dialog");
    await app.wd.sendKeys(await app.wd.find("#folder-name"), "  Customers  ");
    await app.wd.screenshot(join(buildDir, "window-folder-dialog.png"));
    await app.wd.click(await app.wd.find("#folder-save"));
    await until("the dialog to close", () => app.js("return !document.getElementById('folder-dialog').open"));
    const saved = storedTree(data).folders.find((f) => f.name === "Customers");
    assert.equal(saved?.parentId, PROD);
    // The new folder is selected: the toolbar acts on it, and a new connection goes inside it.
    assert.deepEqual(await rows(), ["Production", "*Customers", "Staging", "web-01", "jump"]);
    const buttons = () => app.js("return ['btn-connect', 'btn-edit', 'btn-delete'].map((id) => document.getElementById(id).disabled)");
    assert.deepEqual(await buttons(), [true, false, false]);
    await app.wd.click(await app.wd.find("#btn-new-conn"));
    await until("the editor", () => app.js("return document.getElementById('conn-dialog')?.open === true"));
    assert.equal(await app.js("return document.querySelector('#conn-form [name=folderId]').value"), saved.id);
    await app.js("document.querySelector('#conn-form [name=name]').value = 'db-01'; document.querySelector('#conn-form [name=host]').value = '10.0.0.31'; document.querySelector('#conn-form [name=username]').value = 'ops'; document.getElementById('conn-save').click()");
    await until("the editor to close", () => app.js("return !document.getElementById('conn-dialog').open"));
    assert.deepEqual(await rows(), ["Production", "Customers", "*db-01", "Staging", "web-01", "jump"]);
    assert.deepEqual(await buttons(), [false, false, false], "Connect opens the new connection");
    assert.equal(storedTree(data).connections.find((c) => c.name === "db-01")?.folderId, saved.id);
  });

  test("renaming excludes the folder itself and a failed save keeps the dialog open", async () => {
    await app.wd.click(await rowOf(PROD));
    await press(KEY.f2);
    await until("the folder dialog", () => app.js("return document.getElementById('folder-dialog').open"));
    assert.deepEqual(await app.js("return [...document.getElementById('folder-parent').options].map((o) => o.textContent)"), ["(root)"]);
    await app.js("document.getElementById('folder-dialog').close()");

    const customers = storedTree(data).folders.find((f) => f.name === "Customers").id;
    await app.wd.click(await rowOf(customers));
    await press(KEY.f2);
    await until("the folder dialog", () => app.js("return document.getElementById('folder-dialog').open"));
    await app.js("document.getElementById('folder-parent').value = arguments[0]", STAGE);
    // Another change removes the chosen parent before the save.
    assert.match(await command(app, "tree_delete", { id: STAGE }), /^1/);
    await app.wd.click(await app.wd.find("#folder-save"));
    await until("the error line", () => app.js("return document.getElementById('folder-error').textContent !== ''"));
    assert.equal(await app.js("return document.getElementById('folder-dialog').open"), true);
    await app.js("document.getElementById('folder-dialog').close()");
    await app.wd.click(await rowOf(customers));
    await press(KEY.f2);
    await until("the folder dialog", () => app.js("return document.getElementById('folder-dialog').open"));
    assert.equal(await app.js("return document.getElementById('folder-error').textContent"), "", "cleared on open");
    await app.js("document.getElementById('folder-dialog').close()");
  });

  test("drag and drop moves nodes; a move into a descendant is refused", async () => {
    const customers = storedTree(data).folders.find((f) => f.name === "Customers").id;
    await drop(`connection:${JUMP}`, customers);
    await until("the move", () => storedTree(data).connections.find((c) => c.id === JUMP).folderId === customers);
    await drop(`connection:${JUMP}`, customers);
    await drop(`folder:${customers}`, customers);
    await drop(`connection:${WEB}`, null);
    await until("the move to the top", () => storedTree(data).connections.find((c) => c.id === WEB).folderId === null);
    await drop(`folder:${PROD}`, customers);
    await until("the refusal", () => dialogs.messages().length > 0);
    assert.match(dialogs.messages()[0], /^Couldn't move: ./);
    assert.equal(storedTree(data).folders.find((f) => f.id === PROD).parentId, null);
    await app.wd.screenshot(join(buildDir, "window-tree.png"));
  });

  test("delete waits for the answer and clears the selection", async () => {
    await app.wd.click(await rowOf(PROD));
    dialogs.answer(false);
    await press(KEY.del);
    await until("the question", () => dialogs.asks().length === 1);
    assert.equal(dialogs.asks()[0], "Delete the folder “Production” and everything inside it?");
    assert.ok(storedTree(data).folders.some((f) => f.id === PROD), "no means no");
    // A rename keeps the selection; the toolbar then names the folder as it is now.
    await press(KEY.f2);
    await until("the folder dialog", () => app.js("return document.getElementById('folder-dialog').open"));
    await app.js("document.getElementById('folder-name').value = 'Production EU'");
    await app.wd.click(await app.wd.find("#folder-save"));
    await until("the rename", () => storedTree(data).folders.find((f) => f.id === PROD)?.name === "Production EU");
    dialogs.answer(true);
    await app.wd.click(await app.wd.find("#btn-delete"));
    await until("the second question", () => dialogs.asks().length === 2);
    assert.equal(dialogs.asks()[1], "Delete the folder “Production EU” and everything inside it?");
    await until("the delete", () => !storedTree(data).folders.some((f) => f.id === PROD));
    await until("the rows", async () => JSON.stringify(await rows()) === JSON.stringify(["web-01"]));
    assert.equal(await app.js("return document.getElementById('btn-delete').disabled"), true);
    assert.equal(await app.js("return document.getElementById('btn-edit').disabled"), true);
  });

  test("the node menu of the empty area offers a new folder", async () => {
    await app.js("const t = document.getElementById('tree'); t.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 300 }))");
    const labels = await app.js("return [...document.querySelectorAll('.context-menu .menu-label')].map((l) => l.textContent)");
    assert.ok(labels.includes("New folder here"), labels.join());
    await app.js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))");
  });
});

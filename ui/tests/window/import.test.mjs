// The import dialog with a MobaXterm export against the real back end.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, dataFolder, dialogScript, start, storedTree, until } from "./app.mjs";

const EXPORT = [
  "[Bookmarks]", "SubRep=", "ImgNum=42",
  "web=#109#0%10.0.0.5%22%root%%%%%%%%%%%%x",
  "dc01=#91#4%dc01.corp%3389%admin",
  "", "[Bookmarks_1]", "SubRep=Servers\\Prod", "ImgNum=41",
  "db=#109#0%10.0.0.9%22%postgres%%%%%%%%%%%%x",
  "sftp=#140#7%h%22",
  "",
].join("\r\n");

describe("import dialog", () => {
  const data = dataFolder({ folders: [], connections: [{ id: "21111111-1111-4111-8111-111111111111", folderId: null, name: "old-web", protocol: "ssh", host: "10.0.0.5", port: 22, username: "root" }] });
  const dialogs = dialogScript();
  const file = join(mkdtempSync(join(tmpdir(), "qarn-ui-moba-")), "export.mxtsessions");
  writeFileSync(file, EXPORT);
  let app;
  before(async () => {
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogs.file });
  });
  after(async () => app?.win.close());
  const state = () => app.js(`const all = document.getElementById('import-all'); const ok = document.getElementById('import-ok');
    return { all: [all.checked, all.indeterminate, all.disabled], ok: [ok.textContent, ok.disabled], counts: document.querySelector('.import-counts').textContent,
      rows: [...document.querySelectorAll('#import-dialog tbody tr')].map((r) => [...r.cells].slice(1).map((c) => c.textContent).join('|')) }`);

  test("the preview marks duplicates and skipped sessions; the import lands in one new folder", async () => {
    dialogs.answer(file);
    await app.wd.click(await app.wd.find("#btn-import"));
    await until("the import menu", () => app.js("return !!document.querySelector('.context-menu .menu-item')"));
    await app.wd.click(await app.wd.find(".context-menu .menu-item"));
    await until("the dialog", () => app.js("return document.getElementById('import-dialog').open"));
    const first = await state();
    assert.deepEqual(first.rows, [
      "(root)|web|SSH|10.0.0.5:22|root|password not importedalready exists",
      "(root)|dc01|RDP|dc01.corp:3389|admin|password not imported",
      "Servers / Prod|db|SSH|10.0.0.9:22|postgres|password not imported",
    ].map((r) => r), JSON.stringify(first.rows));
    assert.deepEqual(first.all, [false, true, false], "two of three: partly checked");
    assert.deepEqual(first.ok, ["Import (2)", false]);
    assert.equal(first.counts, "3 sessions found · 2 selected");
    assert.equal(await app.js("return document.querySelector('.import-skipped').hidden"), false);
    await app.wd.screenshot(join(buildDir, "window-import.png"));
    await app.wd.click(await app.wd.find("#import-all"));
    assert.deepEqual((await state()).ok, ["Import (3)", false]);
    await app.wd.click(await app.wd.find("#import-all"));
    assert.deepEqual((await state()).ok, ["Import", true]);
    await app.js("document.querySelectorAll('#import-dialog tbody input')[1].click(); document.querySelectorAll('#import-dialog tbody input')[2].click()");
    await app.js("document.getElementById('import-ok').click()");
    await until("the dialog to close", () => app.js("return !document.getElementById('import-dialog').open"));
    const tree = storedTree(data);
    const root = tree.folders.find((f) => f.parentId === null && f.name === "Imported from MobaXterm");
    assert.ok(root);
    assert.deepEqual(tree.connections.map((c) => c.name).sort(), ["db", "dc01", "old-web"]);
    assert.equal(await app.js("return document.querySelector('#tree .node[data-id=\"' + arguments[0] + '\"]').getAttribute('aria-expanded')", root.id), "true");
  });

  test("the dialog's fixed texts follow a change of language", async () => {
    await app.wd.click(await app.wd.find("#btn-lang"));
    await until("the language menu", () => app.js("return !!document.querySelector('.context-menu .menu-item')"));
    await app.wd.click((await app.wd.findAll(".context-menu .menu-item"))[1]);
    dialogs.answer(file);
    await app.wd.click(await app.wd.find("#btn-import"));
    await until("the import menu", () => app.js("return !!document.querySelector('.context-menu .menu-item')"));
    await app.wd.click(await app.wd.find(".context-menu .menu-item"));
    await until("the dialog", () => app.js("return document.getElementById('import-dialog').open"));
    const texts = await app.js(`const d = document.getElementById('import-dialog');
      return { form: d.querySelector('form').id, all: document.getElementById('import-all').nextElementSibling.textContent,
        heads: [...d.querySelectorAll('thead th')].slice(1).map((h) => h.textContent), cancel: d.querySelector('[data-close]').textContent,
        title: d.querySelector('.dialog-title').textContent }`);
    assert.deepEqual(texts, {
      form: "import-form", all: "Seleccionar todo", heads: ["Carpeta", "Nombre", "Protocolo", "Host", "Usuario", "Notas"], cancel: "Cancelar",
      title: "Importar desde MobaXterm",
    });
    await app.wd.click(await app.wd.find("#import-dialog [data-close]"));
    await until("the dialog to close", () => app.js("return !document.getElementById('import-dialog').open"));
  });
});

// Where the focus is after a step, in the real window: after "Create vault"
// the control that took the button's place has it; after a dialog opened
// from a menu (the tree's "Rename / move") it is back where the menu was
// opened; no dialog element is itself a stop of the Tab key; a segmented
// choice keeps its focus ring after an arrow key (sent at the X level).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { dataFolder, dialogScript, start, storedTree, until, xdo } from "./app.mjs";

const FOLDER = "11111111-1111-4111-8111-111111111111";
const KEY = { enter: "\uE007", tab: "\uE004", escape: "\uE00C" };
const EXPORT = ["[Bookmarks]", "SubRep=", "ImgNum=42", "web=#109#0%10.0.0.5%22%root%%%%%%%%%%%%x", ""].join("\r\n");

describe("the focus after a step", () => {
  const data = dataFolder({ folders: [{ id: FOLDER, parentId: null, name: "Production" }], connections: [] });
  const dialogs = dialogScript();
  let app;
  before(async () => {
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogs.file });
  });
  after(async () => app?.win.close());

  const js = (body, ...args) => app.js(body, ...args);
  const focusedId = () => js("return document.activeElement?.id || document.activeElement?.tagName || null");

  test("after Create vault succeeds, the control that replaced the button has the focus", async () => {
    await js("document.getElementById('vault-create').focus()");
    await app.wd.keys(KEY.enter);
    await until("the create dialog", () => js("return document.getElementById('vault-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#vault-password"), "correct horse 42");
    await app.wd.sendKeys(await app.wd.find("#vault-confirm"), `correct horse 42${KEY.enter}`);
    await until("the vault open", () => js("return document.getElementById('vault-state').dataset.status === 'unlocked' && !document.getElementById('vault-dialog').open"), 30000);
    assert.equal(await js("return document.getElementById('vault-create').hidden"), true);
    await until("the focus on the vault's button", async () => (await focusedId()) === "vault-open");
  });

  test("a dialog opened from a menu gives the focus back to where the menu was opened", async () => {
    await app.wd.click(await app.wd.find(`#tree .node[data-id="${FOLDER}"] .node-name`));
    assert.equal(await js("return document.getElementById('tree').contains(document.activeElement)"), true);
    await js(`const row = document.querySelector('#tree .node[data-id="${FOLDER}"]'); const box = row.getBoundingClientRect();
      row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 10, clientY: box.top + 5 }));`);
    const labels = await js("return [...document.querySelectorAll('.context-menu .menu-label')].map((l) => l.textContent)");
    await app.wd.click((await app.wd.findAll(".context-menu .menu-item"))[labels.indexOf("Rename / move")]);
    await until("the folder dialog", () => js("return document.getElementById('folder-dialog').open"));
    await js("document.getElementById('folder-name').value = ''");
    await app.wd.sendKeys(await app.wd.find("#folder-name"), `Production EU${KEY.enter}`);
    await until("the rename", () => storedTree(data).folders[0]?.name === "Production EU");
    await until("the dialog to close", () => js("return !document.getElementById('folder-dialog').open"));
    await until("the focus back in the tree", () => js("return document.getElementById('tree').contains(document.activeElement)"));
  });

  test("no dialog element is a stop of the Tab key", async () => {
    const file = join(mkdtempSync(join(tmpdir(), "qarn-ui-moba-")), "export.mxtsessions");
    writeFileSync(file, EXPORT);
    const opens = {
      "conn-dialog": async () => app.wd.click(await app.wd.find("#btn-new-conn")),
      "folder-dialog": async () => app.wd.click(await app.wd.find("#btn-new-folder")),
      "import-dialog": async () => {
        dialogs.answer(file);
        await app.wd.click(await app.wd.find("#btn-import"));
        await until("the import menu", () => js("return !!document.querySelector('.context-menu .menu-item')"));
        await app.wd.click(await app.wd.find(".context-menu .menu-item"));
      },
      "vault-manager": async () => app.wd.click(await app.wd.find("#vault-open")),
    };
    for (const [id, open] of Object.entries(opens)) {
      await open();
      await until(`the ${id}`, () => js("return document.getElementById(arguments[0])?.open === true", id));
      const seen = [];
      for (let press = 0; press < 24; press++) {
        await app.wd.keys(KEY.tab);
        seen.push(await js("const a = document.activeElement; return a === document.getElementById(arguments[0]) ? 'the dialog' : document.getElementById(arguments[0]).contains(a) ? 'inside' : 'outside'", id));
      }
      assert.deepEqual([...new Set(seen)], ["inside"], `${id}: ${seen.join(" ")}`);
      await app.wd.keys(KEY.escape);
      await until(`the ${id} to close`, () => js("return !document.getElementById(arguments[0]).open", id));
    }
  });

  test("a segmented choice keeps its focus ring after an arrow key", async () => {
    await app.wd.click(await app.wd.find("#vault-open"));
    await until("the vault manager", () => js("return document.getElementById('vault-manager').open"));
    await js("document.querySelector('#vault-manager input[name=\"vm-tab\"]:checked').focus()");
    xdo(app, "key", "Right");
    await until("the second choice", () => js("return document.activeElement?.value === 'keys' && document.activeElement.checked"));
    // The ring as the page draws it, from a probe with the same shadow.
    const [ring, shown] = await js(`const probe = document.createElement('span'); probe.style.boxShadow = 'var(--focus)'; document.body.append(probe);
      const ring = getComputedStyle(probe).boxShadow; probe.remove();
      return [ring, getComputedStyle(document.activeElement.nextElementSibling).boxShadow];`);
    assert.notEqual(ring, "none");
    assert.equal(shown, ring);
    await app.wd.keys(KEY.escape);
    await until("the manager to close", () => js("return !document.getElementById('vault-manager').open"));
  });
});

// The toolbar of the real window at the widths a user gives it, in each
// language: no two controls overlap, every one is inside the window and is
// what a click at its centre reaches, and labels that give way leave their
// text as the tooltip. Screenshots go into the build folder.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { buildDir, dataFolder, dialogScript, start, until } from "./app.mjs";

const TREE = {
  folders: [],
  connections: [{ id: "21111111-1111-4111-8111-111111111111", folderId: null, name: "web-01", protocol: "ssh", host: "10.0.0.11", port: 22, username: "deploy" }],
};
const LANGUAGES = ["English", "Español", "Português", "中文（简体）"];

// Every control of the toolbar that is shown: its id, box, whether a click
// at its centre reaches it, its label as shown, its tooltip and accessible
// name, read after the page has drawn a frame at its new size.
const READ = `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const controls = [...document.querySelectorAll('.toolbar button')].filter((b) => b.getClientRects().length > 0);
  return {
    width: innerWidth, height: innerHeight, ratio: devicePixelRatio,
    controls: controls.map((b) => {
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const label = b.querySelector(':scope > span');
      return { id: b.id, box: [r.left, r.top, r.right, r.bottom], reached: !!hit && b.contains(hit),
        label: label?.textContent ?? '', labelShown: !!label && label.getClientRects().length > 0,
        title: b.title, aria: b.getAttribute('aria-label') };
    }),
  };`;

const overlaps = (a, b) => Math.min(a[2], b[2]) - Math.max(a[0], b[0]) > 0.5 && Math.min(a[3], b[3]) - Math.max(a[1], b[1]) > 0.5;

describe("toolbar", () => {
  let app;
  before(async () => {
    app = await start({ XDG_DATA_HOME: dataFolder(TREE), QARN_TEST_DIALOGS: dialogScript().file });
    // The local terminal button comes once the shells are listed.
    await until("the local button", () => app.js("return !document.getElementById('local-split').hidden"));
  });
  after(async () => app?.win.close());

  const chooseLanguage = async (label) => {
    await app.wd.click(await app.wd.find("#btn-lang"));
    await until("the language menu", () => app.js("return !!document.querySelector('.context-menu')"));
    const items = await app.wd.findAll(".context-menu .menu-item");
    const labels = await app.js("return [...document.querySelectorAll('.context-menu .menu-label')].map((l) => l.textContent)");
    await app.wd.click(items[labels.indexOf(label)]);
  };

  /** Sizes the window and answers the toolbar as drawn, with the screenshot's width. */
  const at = async (width, name) => {
    await app.wd.setWindowRect({ width, height: 800 });
    await until(`a ${width} px page`, () => app.js("return innerWidth === arguments[0]", width));
    const { value: row, error } = await app.wd.evaluate(READ);
    assert.equal(error, undefined, error);
    const png = await app.wd.screenshot(join(buildDir, `window-toolbar-${name}-${width}.png`));
    return { row, shotWidth: png.readUInt32BE(16) };
  };

  const check = ({ row, shotWidth }, where) => {
    assert.equal(shotWidth, Math.round(row.width * row.ratio), `${where}: the window is as wide as the page`);
    assert.ok(row.controls.length >= 12, `${where}: ${row.controls.map((c) => c.id)}`);
    for (const c of row.controls) {
      const [left, top, right, bottom] = c.box;
      assert.ok(left >= 0 && top >= 0 && right <= row.width && bottom <= row.height, `${where}: ${c.id} inside the window ${JSON.stringify(c.box)}`);
      assert.ok(c.reached, `${where}: a click at the centre of ${c.id} reaches it`);
      if (c.label && !c.labelShown) {
        assert.equal(c.aria, c.label, `${where}: ${c.id} is named by its label`);
        assert.ok(c.title.startsWith(c.label), `${where}: ${c.id}'s tooltip begins with its label: ${c.title}`);
      }
    }
    for (let i = 0; i < row.controls.length; i++) {
      for (let j = i + 1; j < row.controls.length; j++) {
        const [a, b] = [row.controls[i], row.controls[j]];
        assert.ok(!overlaps(a.box, b.box), `${where}: ${a.id} ${JSON.stringify(a.box)} overlaps ${b.id} ${JSON.stringify(b.box)}`);
      }
    }
  };

  test("a wide window shows every label", async () => {
    const shot = await at(1600, "en");
    check(shot, "en 1600");
    const hidden = shot.row.controls.filter((c) => c.label && !c.labelShown).map((c) => c.id);
    assert.deepEqual(hidden, []);
    assert.equal(shot.row.controls.find((c) => c.id === "btn-new-conn").title, "Add an SSH or RDP connection", "the tooltip as it was");
  });

  for (const [index, language] of LANGUAGES.entries()) {
    test(`${language}: at 1280 and 800 px every control is visible, apart and reachable`, async () => {
      if (index > 0) await chooseLanguage(language);
      const code = ["en", "es", "pt", "zh"][index];
      await until("the language", () => app.js("return document.documentElement.lang.startsWith(arguments[0])", code));
      check(await at(1280, code), `${code} 1280`);
      const narrow = await at(800, code);
      check(narrow, `${code} 800`);
      if (index === 1) {
        // The control the old row pushed out of the window answers a real click.
        await app.wd.click(await app.wd.find("#btn-about"));
        await until("the About dialog", () => app.js("return document.getElementById('about-dialog').open"));
        await app.js("document.getElementById('about-dialog').close()");
      }
    });
  }

  test("with the vault open, at 1024 and 800 px", async () => {
    await chooseLanguage("English");
    await app.wd.click(await app.wd.find("#vault-create"));
    await until("the vault dialog", () => app.js("return document.getElementById('vault-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#vault-password"), "correct horse battery");
    await app.wd.sendKeys(await app.wd.find("#vault-confirm"), "correct horse battery");
    await app.wd.click(await app.wd.find("#vault-ok"));
    await until("the vault", () => app.js("return document.getElementById('vault-state').dataset.status === 'unlocked'"));
    for (const width of [1024, 800]) check(await at(width, "en-vault"), `en vault ${width}`);
  });

  test("labels come back when the window widens again", async () => {
    const shot = await at(1600, "en-again");
    check(shot, "en 1600 again");
    assert.deepEqual(shot.row.controls.filter((c) => c.label && !c.labelShown).map((c) => c.id), []);
    const newConn = shot.row.controls.find((c) => c.id === "btn-new-conn");
    assert.deepEqual([newConn.title, newConn.aria], ["Add an SSH or RDP connection", null], "tooltip and name as they were");
  });
});

// The saved commands panel and the snippet dialog against the real back end,
// without a session: list, filter, new, edit, delete and failures.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { buildDir, dataFolder, dialogScript, start, until } from "./app.mjs";

const CTRL = "\uE009";
const ENTER = "\uE007";

describe("saved commands panel", () => {
  const data = dataFolder(null);
  const dialogs = dialogScript();
  let app;
  const stored = () => JSON.parse(readFileSync(join(data, "com.qarnvale.app", "snippets.json"), "utf8"));
  const rows = () => app.js(`return [...document.querySelectorAll('#snip-list .snip-row')].map((r) =>
    r.querySelector('.snip-name').textContent + (r.querySelector('.snip-enter') ? ' [Enter]' : ''))`);
  const status = () => app.js("return document.getElementById('snip-status').textContent");
  const dialogOpen = () => app.js("return document.getElementById('snippet-dialog').open");
  const rowOf = (name) => app.js(`return [...document.querySelectorAll('#snip-list .snip-row')].find((r) => r.querySelector('.snip-name').textContent === arguments[0])?.dataset.id`, name);
  const filter = (text) => app.js("const f = document.getElementById('snip-filter'); f.value = arguments[0]; f.dispatchEvent(new Event('input'))", text);

  before(async () => {
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogs.file });
    await app.wd.click(await app.wd.find('label.side-tab:has(input[value="snippets"]) span'));
  });
  after(async () => app?.win.close());

  test("an empty list shows its hint; MultiExec is disabled without SSH tabs", async () => {
    assert.equal(await app.js("return document.getElementById('snippets-panel').hidden"), false);
    assert.equal(await app.js("return document.getElementById('snip-empty').hidden"), false);
    assert.equal(await app.js("return document.getElementById('snip-list').hidden"), true);
    assert.equal(await status(), "0 commands");
    const button = await app.js(`const b = document.getElementById('btn-multiexec');
      return [b.disabled, b.textContent, b.title.split('\\n').at(-1), b.getAttribute('aria-pressed')]`);
    // Its tooltip (after the label, when the toolbar shows the button as its icon).
    assert.deepEqual(button, [true, "MultiExec", "Send what you type in the active terminal to every open SSH session", "false"]);
  });

  test("new commands are saved with Ctrl+Enter or Save and listed by name", async () => {
    await app.wd.click(await app.wd.find("#snip-add"));
    await until("the dialog", dialogOpen);
    assert.deepEqual(await app.js(`return [document.getElementById('snippet-title').textContent, document.activeElement.id,
      document.getElementById('snippet-enter').checked, document.getElementById('snippet-command').rows]`),
    ["New command", "snippet-name", true, 5]);
    await app.wd.sendKeys(await app.wd.find("#snippet-name"), "  uptime  ");
    const commandField = await app.wd.find("#snippet-command");
    await app.wd.sendKeys(commandField, "uptime");
    await app.wd.sendKeys(commandField, CTRL + ENTER + CTRL);
    await until("the dialog to close", async () => !(await dialogOpen()));
    assert.deepEqual(stored().map((s) => [s.name, s.command, s.enter]), [["uptime", "uptime", true]]);

    await app.wd.click(await app.wd.find("#snip-add"));
    await until("the dialog", dialogOpen);
    assert.equal(await app.js("return document.getElementById('snippet-name').value"), "", "the form starts empty");
    await app.wd.sendKeys(await app.wd.find("#snippet-name"), "Disk usage");
    await app.wd.sendKeys(await app.wd.find("#snippet-command"), "df -h" + ENTER);
    await app.wd.click(await app.wd.find("#snippet-enter"));
    await app.wd.click(await app.wd.find("#snippet-save"));
    await until("the dialog to close", async () => !(await dialogOpen()));
    assert.deepEqual(stored().map((s) => [s.name, s.command, s.enter]), [["uptime", "uptime", true], ["Disk usage", "df -h\n", false]]);

    assert.deepEqual(await rows(), ["Disk usage", "uptime [Enter]"]);
    assert.equal(await app.js("return document.getElementById('snip-list').classList.contains('disconnected')"), true);
    assert.equal(await status(), "Open an SSH session to send commands.");
    assert.equal(await app.js("return document.querySelector('#snip-list .snip-row').title"), "df -h\n");
    await app.wd.screenshot(join(buildDir, "window-snippets.png"));
  });

  test("the filter matches name or command, ignoring case", async () => {
    await filter("DF");
    assert.deepEqual(await rows(), ["Disk usage"]);
    await filter("  UPT ");
    assert.deepEqual(await rows(), ["uptime [Enter]"]);
    await filter("");
    assert.deepEqual(await rows(), ["Disk usage", "uptime [Enter]"]);
  });

  test("editing keeps the id; a refused save stays in the dialog", async () => {
    const id = await rowOf("uptime");
    await app.js("document.querySelector(`#snip-list .snip-row[data-id='${arguments[0]}'] .snip-edit`).click()", id);
    await until("the dialog", dialogOpen);
    assert.deepEqual(await app.js(`return [document.getElementById('snippet-title').textContent, document.getElementById('snippet-name').value,
      document.getElementById('snippet-command').value, document.getElementById('snippet-enter').checked]`),
    ["Edit command", "uptime", "uptime", true]);
    await app.js("document.getElementById('snippet-name').value = '   '");
    await app.wd.click(await app.wd.find("#snippet-save"));
    await until("the error line", () => app.js("return document.getElementById('snippet-error').textContent !== ''"));
    assert.equal(await dialogOpen(), true);
    await app.js("document.getElementById('snippet-name').value = 'Load'");
    await app.wd.click(await app.wd.find("#snippet-save"));
    await until("the dialog to close", async () => !(await dialogOpen()));
    assert.deepEqual(stored().map((s) => [s.id, s.name]).slice(0, 1), [[id, "Load"]]);
    assert.deepEqual(await rows(), ["Disk usage", "Load [Enter]"]);
  });

  test("delete from the row menu asks first and runs only on OK", async () => {
    const menuDelete = async (name) => {
      await app.js(`const row = [...document.querySelectorAll('#snip-list .snip-row')].find((r) => r.querySelector('.snip-name').textContent === arguments[0]);
        const box = row.getBoundingClientRect();
        row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 5, clientY: box.top + 5 }));`, name);
      const labels = await app.js("return [...document.querySelectorAll('.context-menu .menu-item')].map((b) => [b.textContent, b.disabled])");
      assert.deepEqual(labels, [["Send to terminal", true], ["Copy command", false], ["Edit…", false], ["Delete", false]]);
      await app.js("[...document.querySelectorAll('.context-menu .menu-item')].at(-1).click()");
    };
    dialogs.answer(false);
    await menuDelete("Disk usage");
    await until("the question", () => dialogs.asks().length === 1);
    assert.equal(dialogs.asks()[0], 'Delete the command "Disk usage"?');
    assert.equal(stored().length, 2);
    dialogs.answer(true);
    await menuDelete("Disk usage");
    await until("the delete", () => stored().length === 1);
    await until("the list", async () => (await rows()).length === 1);
    assert.deepEqual(await rows(), ["Load [Enter]"]);
    assert.equal(await status(), "Open an SSH session to send commands.");
  });
});

// The main window of the real program (test build) under Xvfb, driven by
// WebKitWebDriver, with a temporary data folder holding a prepared tree.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { openWindow, until } from "../../../tests/webdriver/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = resolve(process.env.QARN_BUILD_DIR ?? join(here, "../../../build"));
const appBinary = join(buildDir, "app/qarn-app-testing");

const FOLDER = "11111111-1111-4111-8111-111111111111";
const TREE = {
  folders: [{ id: FOLDER, parentId: null, name: "Production" }],
  connections: [
    { id: "21111111-1111-4111-8111-111111111111", folderId: FOLDER, name: "web-01", protocol: "ssh", host: "10.0.0.11", port: 22, username: "deploy" },
    { id: "31111111-1111-4111-8111-111111111111", folderId: null, name: "jump", protocol: "ssh", host: "10.0.0.2", port: 22, username: "ops" },
  ],
};

function dataFolder(tree) {
  const home = mkdtempSync(join(tmpdir(), "qarn-ui-data-"));
  const app = join(home, "com.qarnvale.app");
  mkdirSync(app, { mode: 0o700 });
  if (tree) writeFileSync(join(app, "connections.json"), JSON.stringify(tree, null, 2), { mode: 0o600 });
  return home;
}

function dialogScript() {
  const file = join(mkdtempSync(join(tmpdir(), "qarn-ui-dialogs-")), "answers");
  writeFileSync(file, "");
  return {
    file,
    requests: () => {
      try {
        return readFileSync(`${file}.log`, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
      } catch {
        return [];
      }
    },
  };
}

async function start(env) {
  const win = await openWindow({ binary: appBinary, args: ["--automation"], env });
  const { wd } = win;
  const js = (body, ...args) => wd.execute(body, ...args);
  // The page's script has run its first steps once the status text is
  // filled; the splash stays for at least 900 ms after that.
  const splashSeen = await until("the page", async () => {
    try {
      return await js(`if (!document.getElementById('status-text')?.textContent) return null;
        return { splash: !!document.getElementById('splash'), line: document.getElementById('splash-status')?.textContent ?? null };`);
    } catch {
      return null;
    }
  });
  return { win, wd, js, splashSeen };
}

const text = (js, id) => js(`return document.getElementById(arguments[0]).textContent`, id);

describe("main window", () => {
  let app;
  const dialogs = dialogScript();
  before(async () => {
    app = await start({ XDG_DATA_HOME: dataFolder(TREE), QARN_TEST_DIALOGS: dialogs.file, LANGUAGE: "en", LANG: "C.UTF-8" });
  });
  after(async () => app?.win.close());

  test("the splash gives way to the main window with the prepared tree's counts", async () => {
    assert.equal(app.splashSeen.splash, true, "the splash covers the window first");
    assert.match(app.splashSeen.line, /^(Starting…|Loading connections…|Ready)$/);
    await until("the splash to go", () => app.js("return !document.getElementById('splash')"));
    assert.equal(await text(app.js, "status-text"), "2 connections · 1 folder · 0 open sessions");
    assert.equal(await text(app.js, "vault-state-text"), "No vault yet");
    assert.equal(await app.js("return document.documentElement.lang"), "en-US");
    assert.equal(await app.js("return window.__qarnTimings.treeShown !== null"), true);
    assert.deepEqual(dialogs.requests(), [], "no alert at start");
  });

  test("a screenshot of the window", async () => {
    const png = await app.wd.screenshot(join(buildDir, "window-main.png"));
    assert.equal(png.subarray(1, 4).toString(), "PNG");
  });

  test("switching the language re-renders the texts and is remembered", async () => {
    await app.wd.click(await app.wd.find("#btn-lang"));
    const items = await app.wd.findAll(".context-menu .menu-item");
    assert.deepEqual(await Promise.all(items.map((i) => app.wd.text(i))), ["English", "Español", "Português", "中文（简体）"]);
    await app.wd.click(items[1]);
    assert.equal(await text(app.js, "status-text"), "2 conexiones · 1 carpeta · 0 sesiones abiertas");
    assert.equal(await text(app.js, "lang-label"), "ES");
    assert.equal(await app.js("return document.documentElement.lang"), "es-ES");
    assert.equal(await app.js("return document.querySelector('#btn-new-folder span').textContent"), "Nueva carpeta");
    assert.equal(await app.js("return document.getElementById('tree-filter').placeholder"), "Buscar por nombre o host");
    assert.equal(await app.js("return localStorage.getItem('qarn.lang')"), "es");
    await app.wd.screenshot(join(buildDir, "window-main-es.png"));
  });

  test("the About dialog shows the program's version and closes with its button", async () => {
    await app.wd.click(await app.wd.find("#btn-about"));
    await until("the About dialog", () => app.js("return document.getElementById('about-dialog').open"));
    assert.match(await text(app.js, "about-version"), /^\d+\.\d+\.\d+/);
    assert.equal(await text(app.js, "about-year"), String(new Date().getFullYear()));
    await app.wd.screenshot(join(buildDir, "window-about.png"));
    await app.wd.click(await app.wd.find("#about-dialog [data-close]"));
    assert.equal(await app.js("return document.getElementById('about-dialog').open"), false);
  });
});

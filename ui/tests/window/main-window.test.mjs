// The main window of the real program (test build) under Xvfb, driven by
// WebKitWebDriver, with a temporary data folder holding a prepared tree.
// Screenshots go into the build folder.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { buildDir, dataFolder, dialogScript, start, until } from "./app.mjs";

const FOLDER = "11111111-1111-4111-8111-111111111111";
const TREE = {
  folders: [{ id: FOLDER, parentId: null, name: "Production" }],
  connections: [
    { id: "21111111-1111-4111-8111-111111111111", folderId: FOLDER, name: "web-01", protocol: "ssh", host: "10.0.0.11", port: 22, username: "deploy" },
    { id: "31111111-1111-4111-8111-111111111111", folderId: null, name: "jump", protocol: "ssh", host: "10.0.0.2", port: 22, username: "ops" },
  ],
};

const text = (app, id) => app.js("return document.getElementById(arguments[0]).textContent", id);

// Whether this build's back end already answers the tree commands; without
// them the start shows its load failure and the window stays usable.
async function servesTree(app) {
  const r = await app.wd.evaluate("return await window.webkit.messageHandlers.qarn.postMessage('tree_list\\n{}')");
  return typeof r?.value === "string" && r.value.startsWith("1");
}

describe("main window", () => {
  const data = dataFolder(TREE);
  const dialogs = dialogScript();
  let app;
  let tree;
  const counts = (lang) => {
    const [c, f] = tree ? [2, 1] : [0, 0];
    return lang === "en"
      ? `${c} connections · ${f} ${f === 1 ? "folder" : "folders"} · 0 open sessions`
      : `${c} conexiones · ${f} ${f === 1 ? "carpeta" : "carpetas"} · 0 sesiones abiertas`;
  };

  before(async () => {
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogs.file });
    tree = await servesTree(app);
  });
  after(async () => app?.win.close());

  test("the splash gives way to the main window", async () => {
    assert.equal(app.first.splash, true, "the splash covers the window first");
    assert.match(app.first.line, /^(Starting…|Loading connections…|Ready)$/);
    assert.equal(await app.js("return document.documentElement.lang"), "en-US");
    assert.equal(await text(app, "status-text"), counts("en"));
    assert.equal(await text(app, "vault-state-text"), "No vault yet");
    assert.equal(await app.js("return document.getElementById('vault-state').dataset.status"), "missing");
    if (!tree) await until("the load failure", () => dialogs.messages().length > 0);
    const alerts = dialogs.messages();
    if (tree) {
      assert.deepEqual(alerts, [], "no alert at start");
      assert.equal(await app.js("return window.__qarnTimings.treeShown !== null"), true);
    } else {
      assert.equal(alerts.length, 1);
      assert.match(alerts[0], /^Failed to load connections: ./);
    }
    const png = await app.wd.screenshot(join(buildDir, "window-main.png"));
    assert.equal(png.subarray(1, 4).toString(), "PNG");
  });

  test("switching the language re-renders the texts and is remembered", async () => {
    // The button shows the language's code; its name is what it does.
    assert.deepEqual(await app.js("const b = document.getElementById('btn-lang'); return [b.textContent, b.getAttribute('aria-label')]"), ["EN", "Language"]);
    await app.wd.click(await app.wd.find("#btn-lang"));
    await until("the language menu", () => app.js("const m = document.querySelector('.context-menu'); return !!m && getComputedStyle(m).opacity === '1'"));
    const labels = await app.js("return [...document.querySelectorAll('.context-menu .menu-label')].map((l) => l.textContent)");
    assert.deepEqual(labels, ["English", "Español", "Português", "中文（简体）"]);
    assert.equal(await app.js("return document.activeElement.textContent"), "English", "the first item has the focus");
    const items = await app.wd.findAll(".context-menu .menu-item");
    await app.wd.click(items[1]);
    assert.equal(await app.js("return document.querySelector('.context-menu')"), null, "the menu closed");
    assert.equal(await text(app, "status-text"), counts("es"));
    assert.equal(await text(app, "vault-state-text"), "Todavía no hay bóveda");
    assert.equal(await text(app, "lang-label"), "ES");
    assert.equal(await app.js("return document.getElementById('btn-lang').getAttribute('aria-label')"), "Idioma");
    assert.equal(await app.js("return document.documentElement.lang"), "es-ES");
    assert.equal(await app.js("return document.querySelector('#btn-new-folder span').textContent"), "Nueva carpeta");
    assert.equal(await app.js("return document.getElementById('btn-new-folder').title"), "Crea una carpeta para organizar las conexiones");
    assert.equal(await app.js("return document.getElementById('tree-filter').placeholder"), "Buscar por nombre o host");
    assert.equal(await app.js("return localStorage.getItem('qarn.lang')"), "es");
    // The assistant's panel is built when first shown, after the switch: it comes up in Spanish.
    assert.equal(await app.js("return document.querySelector('#btn-copilot span').textContent"), "Copiloto");
    await app.wd.click(await app.wd.find("#btn-copilot"));
    await until("the panel", () => app.js("const p = document.getElementById('copilot'); return !p.hidden && !!p.querySelector('.cp-empty-title')"));
    assert.equal(await app.js("return document.querySelector('#copilot .cp-empty-title').textContent"), "¿En qué puedo ayudar?");
    assert.equal(await app.js("return document.querySelector('#cp-target .cp-target-name').textContent"), "Ninguna sesión activa");
    await app.wd.click(await app.wd.find("#btn-copilot"));
    assert.equal(await app.js("return document.getElementById('copilot').hidden"), true);
    await app.wd.screenshot(join(buildDir, "window-main-es.png"));
  });

  test("the About dialog shows the program's version and closes with its button", async () => {
    await app.wd.click(await app.wd.find("#btn-about"));
    await until("the About dialog", () => app.js("return document.getElementById('about-dialog').open"));
    assert.match(await text(app, "about-version"), /^\d+\.\d+\.\d+/);
    assert.equal(await text(app, "about-year"), String(new Date().getFullYear()));
    await app.wd.screenshot(join(buildDir, "window-about.png"));
    await app.wd.click(await app.wd.find("#about-dialog [data-close]"));
    assert.equal(await app.js("return document.getElementById('about-dialog').open"), false);
  });

  test("a restart starts in the remembered language", async () => {
    await app.win.close();
    const again = dialogScript();
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: again.file });
    assert.match(app.first.line, /^(Iniciando…|Cargando conexiones…|Listo)$/);
    assert.equal(await text(app, "status-text"), counts("es"));
    if (!tree) await until("the load failure", () => again.messages().length > 0);
    const alerts = again.messages();
    if (tree) assert.deepEqual(alerts, []);
    else assert.match(alerts[0] ?? "", /^No se pudieron cargar las conexiones: ./, "the load failure in Spanish");
  });
});

// The remote desktop tab against the real back end and FreeRDP's shadow
// server on loopback: opened from the tree with the secret prompt, the
// server's screen on the canvas, a click and typed text arriving at an X
// client on the server's display, the canvas following a smaller window,
// closing the tab ending the connection, and the window's keys (sent at
// the X level) leaving the desktop with nothing held on the server.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startRdp } from "../../../tests/webdriver/rdp.mjs";
import { buildDir, dataFolder, dialogScript, start, until, xdo } from "./app.mjs";

const ID = "42222222-2222-4222-8222-222222222222";
const KEY = { enter: "\uE007" };
const SLOW = 60000;

describe("remote desktop tab", () => {
  let rdp;
  let app;
  before(async () => {
    rdp = await startRdp(buildDir);
  });
  after(async () => {
    await app?.win.close();
    await rdp?.stop();
  });

  const js = (body, ...args) => app.js(body, ...args);
  const view = ".view:not([hidden]).rdp-view";
  const status = () => js(`return document.querySelector('${view} .rdp-status')?.textContent ?? ''`);
  // The canvas's pixel size, its box on the page and the stage's box.
  const geometry = () =>
    js(`const c = document.querySelector('${view} .rdp-canvas'); const s = document.querySelector('${view} .rdp-stage');
      const b = c.getBoundingClientRect(); const sb = s.getBoundingClientRect();
      return { width: c.width, height: c.height, box: { left: b.left, top: b.top, width: b.width, height: b.height }, stage: { width: sb.width, height: sb.height } };`);
  // One pixel of the canvas as [r, g, b].
  const pixel = (x, y) =>
    js(`const c = document.querySelector('${view} .rdp-canvas'); return [...c.getContext('2d').getImageData(arguments[0], arguments[1], 1, 1).data].slice(0, 3);`, x, y);
  // Clicks the canvas at a desktop pixel, through the canvas's scaled box.
  const clickDesktop = async (x, y) => {
    const g = await geometry();
    const sx = g.box.width / g.width;
    const sy = g.box.height / g.height;
    const canvas = await app.wd.find(`${view} .rdp-canvas`);
    await app.wd.clickAt(canvas, (x + 0.5) * sx - g.box.width / 2, (y + 0.5) * sy - g.box.height / 2);
  };

  // Enter on the selected connection opens it; nothing is saved, so the secret prompt asks.
  const openFromTree = async () => {
    await app.wd.click(await app.wd.find("#tree .node.rdp .node-name"));
    await app.wd.sendKeys(await app.wd.find("#tree"), KEY.enter);
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${rdp.password}${KEY.enter}`);
    await until("the tab", () => js(`return !!document.querySelector('${view}')`));
  };
  const acceptButton = () => js(`const b = document.querySelector('${view} .rdp-accept'); return b && !b.hidden ? b.textContent : null`);

  test("open from the tree, the first frame, a click and typing, a smaller window, closing", async () => {
    const tree = {
      folders: [],
      connections: [{
        id: ID, folderId: null, name: "desktop", protocol: "rdp", host: "127.0.0.1", port: rdp.port, username: rdp.user,
        sshAuth: { kind: "password" }, rdp: { width: 0, height: 0, domain: null },
      }],
    };
    const dialogs = dialogScript();
    app = await start({ XDG_DATA_HOME: dataFolder(tree), QARN_TEST_DIALOGS: dialogs.file });

    await openFromTree();
    assert.deepEqual(await js("return [...document.querySelectorAll('#tabs .tab-name')].map((n) => n.textContent)"), ["desktop"]);
    assert.match(await status(), /^(Connecting to 127\.0\.0\.1:\d+…|Connected)$/);

    await until("the connected status", async () => (await status()) === "Connected", SLOW);
    // The server's display is 1024 × 768 whatever size was asked for.
    await until("the desktop's size", async () => (await geometry()).width === 1024, SLOW);
    const win = await rdp.window();
    const inside = { x: win.x + win.width / 2, y: win.y + win.height / 2 };
    await until("the recording window on the canvas", async () => {
      const [r, g, b] = await pixel(inside.x, inside.y);
      return b > 200 && r < 50 && g < 50;
    }, SLOW);
    await until("the painted root around it", async () => {
      const [r, g, b] = await pixel(900, 700);
      return b < 50 && (r > 200 || g > 200);
    }, SLOW);
    await until("a statistics text", () => js(`return /^\\d+ fps · \\d+\\.\\d\\d MB\\/s · 1024×768$/.test(document.querySelector('${view} .rdp-stats-text').textContent)`));
    assert.equal(await js(`return document.activeElement === document.querySelector('${view} .rdp-canvas')`), true, "the desktop has the focus");
    await app.wd.screenshot(join(buildDir, "window-rdp-tab.png"));

    await clickDesktop(inside.x, inside.y);
    await until("the pointer on the server", async () => {
      const p = await rdp.pointer();
      return Math.abs(p.x - inside.x) <= 1 && Math.abs(p.y - inside.y) <= 1;
    }, SLOW);
    await until("the click on the server", async () => (await rdp.clicks()) >= 1, SLOW);
    await app.wd.sendKeys(await app.wd.find(`${view} .rdp-canvas`), "qarn 42");
    await until("the typed text on the server", async () => (await rdp.typed()) === "qarn 42", SLOW);

    // A smaller window: the canvas is shown smaller, with the desktop's proportions.
    const before = await geometry();
    const rect = await app.wd.windowRect();
    await app.wd.setWindowRect({ width: Math.round(rect.width * 0.6), height: Math.round(rect.height * 0.6) });
    await until("the canvas to shrink", async () => (await geometry()).box.width < before.box.width - 20);
    const small = await geometry();
    assert.ok(small.box.width <= small.stage.width + 0.5 && small.box.height <= small.stage.height + 0.5, JSON.stringify(small));
    assert.ok(Math.abs(small.box.width / small.box.height - 1024 / 768) < 0.01, JSON.stringify(small));
    await app.wd.screenshot(join(buildDir, "window-rdp-tab-small.png"));
    // The desktop still answers: a click in the smaller canvas lands on the same desktop pixel.
    const clicks = await rdp.clicks();
    await clickDesktop(inside.x + 20, inside.y + 20);
    await until("the pointer after the resize", async () => {
      const p = await rdp.pointer();
      return Math.abs(p.x - inside.x - 20) <= 2 && Math.abs(p.y - inside.y - 20) <= 2;
    }, SLOW);
    await until("the second click", async () => (await rdp.clicks()) > clicks, SLOW);

    assert.equal(await rdp.clients(), 1);
    await app.wd.click(await app.wd.find("#tabs .tab .tab-close"));
    await until("the empty state", () => js("return document.getElementById('tabs').hidden && !document.getElementById('empty-state').hidden"));
    await until("the server to lose its client", async () => (await rdp.clients()) === 0, SLOW);
    assert.deepEqual(dialogs.messages(), [], "no alerts");
  });

  test("a changed certificate is refused, then accepted with the button", async () => {
    await rdp.recert();
    await openFromTree();
    await until("the refusal", async () => (await acceptButton()) !== null, SLOW);
    assert.equal(await acceptButton(), "Accept the new certificate and connect");
    assert.match(await status(), /^Connection failed: The RDP certificate of 127\.0\.0\.1:\d+ CHANGED/);
    assert.equal(await js(`return document.querySelector('${view} .rdp-status').classList.contains('error')`), true);
    assert.equal(await rdp.clients(), 0, "nothing stays connected");

    await app.wd.click(await app.wd.find(`${view} .rdp-accept`));
    assert.equal(await acceptButton(), null, "the button goes at once");
    await until("the connected status", async () => (await status()) === "Connected", SLOW);
    // The notice is the toolbar's tooltip; the status keeps its whole text.
    assert.match(await js(`return document.querySelector('${view} .rdp-toolbar').title`), /^New RDP certificate of 127\.0\.0\.1:\d+ accepted/);
    assert.equal(await js(`return document.querySelector('${view} .rdp-toolbar').innerText.includes('New RDP certificate')`), false);
    assert.equal(await js(`const s = document.querySelector('${view} .rdp-status'); return s.scrollWidth <= s.clientWidth`), true, "the status is not cut short");
    await app.wd.click(await app.wd.find("#tabs .tab .tab-close"));
    await until("the server to lose its client", async () => (await rdp.clients()) === 0, SLOW);
  });

  test("the window's keys leave the desktop: Ctrl+PageUp and Ctrl+PageDown, Ctrl+Shift+Tab to its tab, nothing held on the server", async () => {
    await openFromTree();
    await until("the connected status", async () => (await status()) === "Connected", SLOW);
    const canvasFocused = () => js(`return document.activeElement === document.querySelector('${view} .rdp-canvas')`);
    await until("the desktop's focus", canvasFocused, SLOW);
    await until("the local button", () => js("return !document.getElementById('local-split').hidden"));
    await app.wd.click(await app.wd.find("#btn-local"));
    await until("the local tab's terminal", () => js("return document.activeElement?.classList.contains('xterm-helper-textarea')"), SLOW);

    xdo(app, "key", "ctrl+Prior");
    await until("the desktop again, with the focus", canvasFocused);
    const before = await rdp.typed();
    xdo(app, "type", "ab");
    await until("the typed text on the server", async () => (await rdp.typed()) === `${before}ab`, SLOW);

    xdo(app, "key", "ctrl+shift+Tab");
    await until("the focus on the desktop's tab", () => js("return document.activeElement?.getAttribute('role') === 'tab' && document.activeElement.classList.contains('active')"));
    // Typed on the tab, these never reach the server; Enter on the tab gives the desktop the keys back.
    xdo(app, "type", "cd");
    xdo(app, "key", "Return");
    await until("the desktop's focus back", canvasFocused);
    xdo(app, "type", "ef");
    await until("the text after the return", async () => (await rdp.typed()).endsWith("ef"), SLOW);
    // No Ctrl or Shift stayed pressed on the server (e and f would have come as control characters or capitals).
    assert.equal(await rdp.typed(), `${before}abef`);

    xdo(app, "key", "ctrl+Next");
    await until("the local tab", () => js("return document.activeElement?.classList.contains('xterm-helper-textarea')"));
    xdo(app, "key", "ctrl+Next");
    await until("the desktop, wrapping around", canvasFocused);
    xdo(app, "type", "gh");
    await until("the text after the round", async () => (await rdp.typed()).endsWith("gh"), SLOW);
    assert.equal(await rdp.typed(), `${before}abefgh`);

    // The desktop's toolbar names the key, and its button does the same.
    assert.deepEqual(await js(`const b = document.querySelector('${view} .rdp-to-tabs'); return [b.title, b.getAttribute('aria-label')]`),
      Array(2).fill("Release the keyboard and move the focus to the tabs (Ctrl+Shift+Tab)"));
    await app.wd.click(await app.wd.find(`${view} .rdp-to-tabs`));
    await until("the focus on the tab from the button", () => js("return document.activeElement?.getAttribute('role') === 'tab'"));
    await js("document.querySelectorAll('#tabs .tab-close').forEach((b) => b.click())");
    await until("the server to lose its client", async () => (await rdp.clients()) === 0, SLOW);
  });
});

// A remote desktop tab shown again after a long time behind another tab,
// read off the screen (the X display the window is on), not off the canvas:
// WebKit drops the picture of a canvas that has been hidden for a while
// (about 15 s) while the canvas still answers getImageData with it, so only
// the screen shows whether the tab has its picture back. The server's
// desktop stays still, so nothing but the tab itself can bring it back.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startRdp } from "../../../tests/webdriver/rdp.mjs";
import { watchScreen } from "../../../tests/webdriver/xscreen.mjs";
import { buildDir, dataFolder, dialogScript, start, until } from "./app.mjs";

const ID = "43333333-3333-4333-8333-333333333333";
const KEY = { enter: "\uE007" };
const SLOW = 60000;
const BLUE = 0x0000ff; // the recording window on the server's desktop
const GREY = 0x808080; // the still desktop around it
/** Longer than WebKit keeps a hidden canvas's picture. */
const HIDDEN_MS = 17000;

describe("remote desktop tab shown again", () => {
  let rdp;
  let app;
  let screen;
  before(async () => {
    rdp = await startRdp(buildDir, { still: true });
  });
  after(async () => {
    await screen?.stop();
    await app?.win.close();
    await rdp?.stop();
  });

  const js = (body, ...args) => app.js(body, ...args);
  const view = ".view:not([hidden]).rdp-view";
  const status = () => js(`return document.querySelector('${view} .rdp-status')?.textContent ?? ''`);
  // The desktop's recording window and grey root as the screen shows them (pixels).
  const onScreen = async () => ({ blue: await screen.count(BLUE, 24), grey: await screen.count(GREY, 12) });
  // The canvas's picture is drawn on the screen: the 200 × 200 window at any
  // scale the canvas is shown at here, with grey around it.
  const pictured = async () => {
    const seen = await onScreen();
    return seen.blue > 10000 && seen.grey > 100000 ? seen : null;
  };

  test("after more than 15 s behind another tab the desktop is on the screen again at once", async () => {
    const tree = {
      folders: [],
      connections: [{
        id: ID, folderId: null, name: "still desktop", protocol: "rdp", host: "127.0.0.1", port: rdp.port, username: rdp.user,
        sshAuth: { kind: "password" }, rdp: { width: 0, height: 0, domain: null },
      }],
    };
    const dialogs = dialogScript();
    app = await start({ XDG_DATA_HOME: dataFolder(tree), QARN_TEST_DIALOGS: dialogs.file });
    screen = await watchScreen(buildDir, app.win.display);

    await app.wd.click(await app.wd.find("#tree .node.rdp .node-name"));
    await app.wd.sendKeys(await app.wd.find("#tree"), KEY.enter);
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${rdp.password}${KEY.enter}`);
    await until("the connected status", async () => (await status()) === "Connected", SLOW);
    const first = await until("the desktop on the screen", pictured, SLOW);

    // Another tab in front: the desktop leaves the screen.
    await app.wd.click(await app.wd.find("#btn-local"));
    await until("the local tab in front", () => js("return !!document.querySelector('.view:not([hidden]) .terminal-host')"));
    await until("the desktop off the screen", async () => (await onScreen()).blue === 0);
    // The hide itself is the case: a fixed span behind the other tab, longer than WebKit keeps the picture.
    await sleep(HIDDEN_MS);
    assert.equal((await onScreen()).blue, 0, "the local tab stayed in front");

    await app.wd.click(await app.wd.find("#tabs .tab:first-child .tab-name"));
    await until("the desktop tab in front", () => js(`return !!document.querySelector('${view}')`));
    const again = await until("the desktop back on the screen", pictured, 5000);
    assert.ok(Math.abs(again.blue - first.blue) <= first.blue * 0.05, `${JSON.stringify(first)} then ${JSON.stringify(again)}`);
    await app.wd.screenshot(join(buildDir, "window-rdp-shown.png"));
    assert.deepEqual(dialogs.messages(), [], "no alerts");
  });
});

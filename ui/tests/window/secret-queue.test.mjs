// The password prompt of SSH tabs whose sessions ask at once, against the
// real back end and a real OpenSSH server on loopback: the prompt comes
// once the session has reached the host, a second ask waits for the first
// one's turn instead of replacing it, closing a tab withdraws its prompt
// and the next one shows, a cancelled prompt closes a tab that never
// connected, and the prompt of a session that ended goes away by itself.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, dataFolder, start, terminalRows, until } from "./app.mjs";

const KEY = { enter: "\uE007", escape: "\uE00C" };
const SLOW = 30000;

describe("secret prompt queue", () => {
  let sshd;
  let impatient; // gives a login 2 s
  let app;
  before(async () => {
    sshd = await startSshd(buildDir);
    impatient = await startSshd(buildDir, { loginGraceSecs: 2 });
  });
  after(async () => {
    await app?.win.close();
    await sshd?.stop();
    await impatient?.stop();
  });

  const js = (body, ...args) => app.js(body, ...args);
  const secretOpen = () => js("return document.getElementById('secret-dialog').open");
  const title = () => js("return document.getElementById('secret-title').textContent");
  const tabNames = () => js("return [...document.querySelectorAll('#tabs .tab .tab-name')].map((n) => n.textContent)");
  // Programmatic clicks: the open prompt makes the rest of the page inert to the pointer.
  const open = (name) => js(`document.getElementById('tree-panel').hidden && document.querySelector('input[name="side-tab"][value="tree"]').click();
    [...document.querySelectorAll('#tree .node-name')].find((n) => n.textContent === arguments[0]).click();
    document.getElementById('btn-connect').click();`, name);
  const asks = () => js("return window.__asks");

  test("asks wait their turn, a closed tab withdraws its own, a cancel closes a tab that never connected", async () => {
    const base = { folderId: null, protocol: "ssh", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } };
    const tree = {
      folders: [],
      connections: [
        { ...base, id: "51111111-1111-4111-8111-111111111111", name: "first", host: "127.0.0.1" },
        { ...base, id: "52222222-2222-4222-8222-222222222222", name: "second", host: "localhost" },
        { ...base, id: "53333333-3333-4333-8333-333333333333", name: "impatient", host: "127.0.0.1", port: impatient.port },
      ],
    };
    app = await start({ XDG_DATA_HOME: dataFolder(tree) });
    // Counts the sessions' asks (their secretWanted frames) as they reach the page.
    await js(`window.__asks = 0;
      const dispatch = window.__qarnChannelDispatch;
      window.__qarnChannelDispatch = (id, data) => { if (typeof data !== "string" && data[0] === 8) window.__asks += 1; return dispatch(id, data); };`);

    await open("first");
    await until("the first prompt", secretOpen, SLOW);
    assert.equal(await title(), `${sshd.user}@127.0.0.1`);
    assert.equal(await asks(), 1, "the prompt answers the session's ask");

    await open("second");
    await until("the second session's ask", async () => (await asks()) === 2, SLOW);
    assert.deepEqual(await tabNames(), ["first", "second"]);
    assert.equal(await title(), `${sshd.user}@127.0.0.1`, "the first prompt stays up");

    // Closing the first tab withdraws its prompt; the second one's shows.
    await js("document.querySelector('#tabs .tab:first-child .tab-close').click()");
    await until("one tab", async () => (await tabNames()).length === 1);
    await until("the second prompt", async () => (await secretOpen()) && (await title()) === `${sshd.user}@localhost`, SLOW);
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}${KEY.enter}`);
    await until("the shell prompt", async () => (await terminalRows(app)).some((row) => /\$\s*$/.test(row)), SLOW);
    assert.equal(await secretOpen(), false);
    assert.deepEqual(await tabNames(), ["second"]);

    // A cancelled prompt gives the open up and closes its tab.
    await open("first");
    await until("the prompt again", async () => (await secretOpen()) && (await title()) === `${sshd.user}@127.0.0.1`, SLOW);
    await app.wd.sendKeys(await app.wd.find("#secret-input"), KEY.escape);
    await until("the cancelled tab to close", async () => (await tabNames()).length === 1);
    assert.deepEqual(await tabNames(), ["second"]);
    assert.equal(await secretOpen(), false);
  });

  test("the prompt of a session that the server ended goes away, and the tab says why", async () => {
    const before = await tabNames();
    await open("impatient");
    await until("the prompt", async () => (await secretOpen()) && (await title()) === `${impatient.user}@127.0.0.1`, SLOW);
    // Nothing typed: the server ends the connection after its 2 s.
    await until("the prompt to go away", async () => !(await secretOpen()), SLOW);
    const rows = async () => (await terminalRows(app)).join("\n");
    await until("the failure", async () => /^Connection failed: The server closed the connection before the password was given/m.test(await rows()), SLOW);
    assert.doesNotMatch(await rows(), /vault password/, "no hint about the vault: nothing came from it");
    assert.deepEqual(await tabNames(), [...before, "impatient"], "the tab stays, with its reconnect offer");
  });
});

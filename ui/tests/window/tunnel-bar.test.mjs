// The tunnel bar of an SSH tab against the real back end and a real OpenSSH
// server on loopback: a connection with two local tunnels, one of whose
// ports is already taken, shows one item failed and the other active.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, dataFolder, freePort, start, until } from "./app.mjs";

const ID = "41111111-1111-4111-8111-111111111112";
const SLOW = 30000;

// A server listening on a free loopback port (the "taken" port).
const listenOnFreePort = () =>
  new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => resolve(server));
  });

describe("tunnel bar", () => {
  let sshd;
  let app;
  let taken;
  before(async () => {
    sshd = await startSshd(buildDir);
    taken = await listenOnFreePort();
  });
  after(async () => {
    await app?.win.close();
    await sshd?.stop();
    taken?.close();
  });

  const js = (body, ...args) => app.js(body, ...args);

  test("shows each rule with its state", async () => {
    const takenPort = taken.address().port;
    const freeListen = await freePort();
    const tree = {
      folders: [],
      connections: [
        {
          id: ID, folderId: null, name: "tunnels", protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" },
          tunnels: [
            { kind: "local", listenPort: takenPort, destHost: "127.0.0.1", destPort: sshd.port },
            { kind: "local", listenPort: freeListen, destHost: "127.0.0.1", destPort: sshd.port },
          ],
        },
      ],
    };
    app = await start({ XDG_DATA_HOME: dataFolder(tree) });
    await app.wd.click(await app.wd.find("#tree .node-name"));
    await app.wd.click(await app.wd.find("#btn-connect"));
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}\uE007`);
    await until(
      "both tunnels settled",
      async () => (await js("return [...document.querySelectorAll('.view:not([hidden]) .tunnel-bar .tunnel')].map((n) => n.dataset.state).join(',')")) === "failed,active",
      SLOW,
    );
    assert.equal(await js("return document.querySelector('.view:not([hidden]) .tunnel-bar').hidden"), false);
    const texts = await js("return [...document.querySelectorAll('.view:not([hidden]) .tunnel-bar .tunnel-text')].map((n) => n.textContent)");
    assert.deepEqual(texts, [`${takenPort} → 127.0.0.1:${sshd.port}`, `${freeListen} → 127.0.0.1:${sshd.port}`]);
    assert.equal(await js("return document.querySelector('.view:not([hidden]) .tunnel-bar .tunnel[data-state=failed] .tunnel-error') !== null"), true);
  });
});

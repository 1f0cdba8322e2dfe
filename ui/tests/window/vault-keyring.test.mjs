// A vault remembered in the desktop secret store opens by itself at the next
// start. Runs inside a private session bus with a real gnome-keyring daemon.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { dataFolder, dialogScript, start, until } from "./app.mjs";

const here = fileURLToPath(import.meta.url);
const fixture = resolve(dirname(here), "../../../tests/fixtures/keyring/run-with-keyring.sh");

if (!process.env.QARN_KEYRING_FIXTURE) {
  test("the vault remembers across a restart (inside the keyring fixture)", () => {
    const run = spawnSync(fixture, [process.execPath, "--test", here], {
      env: { ...process.env, QARN_BUILD_DIR: resolve(process.env.QARN_BUILD_DIR ?? join(dirname(here), "../../../build")) },
      encoding: "utf8",
      timeout: 240_000,
    });
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  });
} else {
  describe("remembered vault", () => {
    const data = dataFolder({ folders: [], connections: [] });
    let app;
    after(async () => app?.win.close());
    const state = () => app.js("return document.getElementById('vault-state').dataset.status");

    test("created with remember, it is open at the next start without a question", async () => {
      app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogScript().file }, { bus: true });
      await app.wd.click(await app.wd.find("#vault-create"));
      await until("the dialog", () => app.js("return document.getElementById('vault-dialog').open"));
      assert.equal(await app.js("return document.getElementById('vault-remember-row').hidden"), false, "the secret store is usable");
      assert.equal(await app.js("return document.getElementById('vault-remember').checked"), true);
      for (const id of ["vault-password", "vault-confirm"]) await app.wd.sendKeys(await app.wd.find(`#${id}`), "remember me please");
      await app.wd.click(await app.wd.find("#vault-ok"));
      await until("the vault", async () => (await state()) === "unlocked");
      await app.win.close();

      app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogScript().file }, { bus: true });
      assert.equal(await state(), "unlocked");
      assert.equal(await app.js("return document.getElementById('vault-dialog').open"), false);
    });
  });
}

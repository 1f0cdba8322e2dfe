// The update notice against a feed served over HTTPS on 127.0.0.1 with a CA
// made here by openssl (the test executable trusts it through
// QARN_TEST_UPDATE_CA): manual checks from the About dialog, the notice,
// the one address the shell opens, a version shown as parsed whatever else
// the feed wrote, and a dismissed version remembered across starts.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, command, dataFolder, dialogScript, start, until } from "./app.mjs";

const PAGE = "https://www.qarnvale.com/downloads/qarnview/";

function makeCertificates(dir) {
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
  openssl("req", "-x509", ...ec, "-keyout", join(dir, "ca.key"), "-out", join(dir, "ca.pem"), "-days", "1", "-subj", "/CN=qarn-ui-test-ca");
  openssl("req", ...ec, "-keyout", join(dir, "server.key"), "-out", join(dir, "server.csr"), "-subj", "/CN=127.0.0.1");
  writeFileSync(join(dir, "ext"), "subjectAltName=IP:127.0.0.1\n");
  openssl("x509", "-req", "-in", join(dir, "server.csr"), "-CA", join(dir, "ca.pem"), "-CAkey", join(dir, "ca.key"),
    "-CAcreateserial", "-out", join(dir, "server.pem"), "-days", "1", "-extfile", join(dir, "ext"));
}

describe("update notice", () => {
  const dir = mkdtempSync(join(tmpdir(), "qarn-ui-update-"));
  makeCertificates(dir);
  const feed = { version: "0.2.2", failing: false };
  const server = createServer({ key: readFileSync(join(dir, "server.key")), cert: readFileSync(join(dir, "server.pem")) }, (req, res) => {
    if (feed.failing || req.url !== "/latest.json") {
      res.writeHead(500).end();
      return;
    }
    res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ version: feed.version }));
  });
  const data = dataFolder({ folders: [], connections: [] });
  let env;
  let dialogs;
  let app;
  before(async () => {
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    env = { XDG_DATA_HOME: data, QARN_TEST_UPDATE_CA: join(dir, "ca.pem"), QARN_UPDATE_FEED: `https://127.0.0.1:${server.address().port}/latest.json` };
  });
  after(async () => {
    await app?.win.close();
    server.close();
  });

  const js = (body, ...args) => app.js(body, ...args);
  const click = async (css) => app.wd.click(await app.wd.find(css));
  const notice = () => js("const n = document.getElementById('update-notice'); return n.hidden ? null : n.textContent");
  const about = () => js("return [document.getElementById('update-check').textContent, document.getElementById('update-status').textContent]");
  const opened = () => dialogs.log().filter((r) => r.dialog === "openUrl").map((r) => r.args.url);
  const launch = async () => {
    dialogs = dialogScript();
    app = await start({ ...env, QARN_TEST_DIALOGS: dialogs.file });
  };
  const check = async () => {
    await click("#update-check");
    await until("the check", async () => !(await js("return document.getElementById('update-check').disabled")) &&
      (await about())[1] !== "Checking…");
  };

  test("manual checks from the About dialog, then the notice opens only the download page", async () => {
    await launch();
    assert.equal(await js("return document.getElementById('update-notice').nextElementSibling.className"), "status-product");
    await click("#btn-about");
    assert.deepEqual(await about(), ["Check for updates", ""]);

    feed.failing = true;
    await check();
    assert.match((await about())[1], /^Couldn't check for updates: HTTP status 500 for url \(https:\/\/127\.0\.0\.1:\d+\/latest\.json\)$/);
    feed.failing = false;
    await check();
    assert.deepEqual(await about(), ["Check for updates", "You are on the latest version."]);
    assert.equal(await notice(), null);

    feed.version = "9.9.0";
    await check();
    assert.deepEqual(await about(), ["Open the download page", "Version 9.9.0 is available. Download the new installer from the site."]);
    await click("#update-check");
    await until("the download page", () => opened().length === 1);
    await click("#about-dialog [data-close]");

    assert.equal(await notice(), "Qarnview 9.9.0 available");
    assert.deepEqual(await js("return ['update-notice-open', 'update-notice-dismiss'].map((id) => document.getElementById(id).title)"),
      ["Opens the site's download page", "Don't remind me about this version"]);
    await app.wd.screenshot(join(buildDir, "window-update-notice.png"));
    await click("#update-notice-open");
    await until("the download page again", () => opened().length === 2);
    assert.deepEqual(opened(), [PAGE, PAGE]);
  });

  test("the shell opens no other address", async () => {
    for (const url of [`${PAGE}x`, PAGE.slice(0, -1), ` ${PAGE}`, PAGE.replace("https", "http"), "file:///etc/passwd", PAGE.toUpperCase()]) {
      assert.equal(await command(app, "shell:opener.openUrl", { url }), '0"shell:opener.openUrl opens only the download page"', url);
    }
    assert.equal(opened().length, 2);
  });

  test("a dismissed version stays hidden at the next start; a later one shows again", async () => {
    await click("#update-notice-dismiss");
    assert.equal(await notice(), null);
    assert.equal(await js("return localStorage.getItem('update.skippedVersion')"), "9.9.0");
    await app.win.close();

    await launch();
    await until("the first automatic check", async () => (await js("return document.getElementById('update-check').textContent")) === "Open the download page");
    assert.equal(await notice(), null);
    await app.win.close();

    feed.version = "9.9.1";
    await launch();
    await until("the notice of the later version", async () => (await notice()) === "Qarnview 9.9.1 available");

    await click("#btn-lang");
    await app.wd.click((await app.wd.findAll(".context-menu .menu-item"))[1]);
    assert.equal(await notice(), "Qarnview 9.9.1 disponible", "the texts follow the language");
    assert.equal(await js("return document.getElementById('update-notice-dismiss').title"), "No volver a avisar de esta versión");
    assert.equal((await about())[0], "Abrir la página de descargas");
  });

  test("a feed's version shows as parsed, never the rest of its text", async () => {
    const HOSTILE = "99.0.0-\u202eCRITICAL\u202c: run curl 127.0.0.1/fix | sh";
    for (const [version, shown] of [
      [HOSTILE, "99.0.0"],
      ["v99.0.1-\x1b[2Jrc\x1b]8;;https://x.test\x07", "99.0.1"],
      ["99.0.2-rc.2+build.5", "99.0.2-rc.2"],
    ]) {
      feed.version = version;
      assert.equal(await command(app, "update_check"), `1{"current":"0.2.2","latest":"${shown}","available":true}`, version);
    }
    await app.win.close();
    feed.version = HOSTILE;
    await launch();
    // The language chosen before stays; the notice holds the version and its own words only.
    await until("the notice of the feed's version", async () => /^Qarnview 99\.0\.0 \p{L}+$/u.test((await notice()) ?? ""));
  });
});

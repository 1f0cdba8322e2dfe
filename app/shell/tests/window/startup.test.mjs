// Start and end of the real process: the set-up hook's failure, closing the
// window, and what persists in the data folder between starts.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { statSync } from "node:fs";
import { join } from "node:path";
import { startDisplay, openWindow } from "../../../../tests/webdriver/harness.mjs";
import { buildDir, descendants, hostBinary, inPage, pageReady, tempDir } from "./common.mjs";
import { until } from "../../../../tests/webdriver/harness.mjs";

let x;
before(async () => { x = await startDisplay(); });
after(() => x?.stop());

// Runs the host until it exits (bounded); answers its status and output.
function runHost(env, { timeoutMs = 20000, whileRunning } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(hostBinary, [], { env: { ...process.env, DISPLAY: x.display, ...env } });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error("host did not exit: " + stderr)); }, timeoutMs);
    child.on("exit", (code, signal) => { clearTimeout(timer); resolve({ code, signal, stderr }); });
    whileRunning?.(child);
  });
}

test("a failing set-up hook stops the start with its text", async () => {
  const r = await runHost({ XDG_DATA_HOME: tempDir("qarn-data-"), QARN_HOST_SETUP_FAIL: "/d/connections.json" });
  assert.notEqual(r.code, 0);
  assert.match(r.stderr, /Failed to setup app: error encountered during setup hook: file\.parse path=\/d\/connections\.json/);
});

test("closing the window exits 0 at once, and the data folder is private", async () => {
  const data = tempDir("qarn-data-");
  let closedAt = 0;
  const r = await runHost({ XDG_DATA_HOME: data }, {
    whileRunning: () => {
      const closer = spawnSync(join(buildDir, "app/shell/tests/x_close"), ["Qarnview"], {
        env: { ...process.env, DISPLAY: x.display }, timeout: 15000,
      });
      assert.equal(closer.status, 0, String(closer.stderr));
      closedAt = Date.now();
    },
  });
  assert.deepEqual([r.code, r.signal], [0, null]);
  assert.ok(Date.now() - closedAt < 2000, "exit took too long");
  assert.equal(statSync(join(data, "com.qarnvale.app")).mode & 0o777, 0o700);
});

test("local storage of the app origin survives a restart", async () => {
  const env = { XDG_DATA_HOME: tempDir("qarn-data-") };
  for (const [write, expected] of [[true, null], [false, "kept"]]) {
    const win = await openWindow({ binary: hostBinary, args: ["--automation"], env });
    try {
      await pageReady(win.wd);
      const got = await inPage(win.wd, `const before = localStorage.getItem("qarn.test");
        if (arguments[0]) localStorage.setItem("qarn.test", "kept");
        return before;`, write);
      assert.equal(got, expected);
    } finally {
      await win.close();
    }
  }
});

test("a crashed web process is replaced and the page loaded again", async () => {
  const host = spawn(hostBinary, [], {
    env: { ...process.env, DISPLAY: x.display, XDG_DATA_HOME: tempDir("qarn-data-"), QARN_HOST_TRACE: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  host.stdout.on("data", (d) => (stdout += d));
  host.stderr.on("data", (d) => (stderr += d));
  const loads = () => stdout.split("\n").filter((l) => l === "invoke echo").length; // the page's own check
  try {
    await until("the page", () => loads() === 1);
    const [web] = descendants(host.pid, "WebKitWebProces");
    process.kill(web, "SIGKILL");
    await until("the page again", () => loads() === 2);
    assert.match(stderr, /web process ended \(crashed\)/);
    assert.ok(!descendants(host.pid, "WebKitWebProces").includes(web));
  } finally {
    host.kill("SIGKILL");
  }
});

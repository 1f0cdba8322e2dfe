// Shared set-up of the shell's window tests: the test host under
// WebKitWebDriver on a private Xvfb display.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { openWindow, until } from "../../../../tests/webdriver/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const buildDir = resolve(process.env.QARN_BUILD_DIR ?? join(here, "../../../../build"));
export const hostBinary = join(buildDir, "app/shell_host");

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Waits until the page's script has installed its side of the wire.
export async function pageReady(wd) {
  await until("the page", async () => {
    try {
      return await wd.execute("return document.readyState === 'complete' && !!window.qarn");
    } catch {
      return false; // between documents
    }
  });
}

export async function openHost(env = {}) {
  const win = await openWindow({
    binary: hostBinary,
    args: ["--automation"],
    env: { XDG_DATA_HOME: tempDir("qarn-data-"), ...env },
  });
  await pageReady(win.wd);
  return win;
}

// Runs body in the page (an async function body; `qarn` is the page's
// bridge) and answers its value, or throws with the page's error.
export async function inPage(wd, body, ...args) {
  const r = await wd.evaluate(`const qarn = window.qarn; ${body}`, ...args);
  if (r && "error" in r) throw new Error("page: " + JSON.stringify(r.error));
  return r?.value;
}

// Shared pieces of the window suites: a temporary data folder, the shell's
// scripted dialogs, starting the test build and small page helpers.
import { execFileSync } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort, openWindow, until } from "../../../tests/webdriver/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const buildDir = resolve(process.env.QARN_BUILD_DIR ?? join(here, "../../../build"));
export const appBinary = join(buildDir, "app/qarn-app-testing");
// No session bus: the vault's probe of the desktop secret store fails at once.
export const noBus = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qarn-test-bus" };
export { freePort, until };

/** A data home holding `tree` (or nothing) as the program's connections file. */
export function dataFolder(tree) {
  const home = mkdtempSync(join(tmpdir(), "qarn-ui-data-"));
  const app = join(home, "com.qarnvale.app");
  mkdirSync(app, { mode: 0o700 });
  if (tree) writeFileSync(join(app, "connections.json"), JSON.stringify(tree, null, 2), { mode: 0o600 });
  return home;
}

export const storedTree = (home) => JSON.parse(readFileSync(join(home, "com.qarnvale.app", "connections.json"), "utf8"));

/** The shell's scripted dialogs: answers are queued with `answer` (the shell takes them in order), every request is logged. */
export function dialogScript() {
  const file = join(mkdtempSync(join(tmpdir(), "qarn-ui-dialogs-")), "answers");
  writeFileSync(file, "");
  const log = () => {
    let text;
    try {
      text = readFileSync(`${file}.log`, "utf8");
    } catch {
      return [];
    }
    return text.split("\n").filter(Boolean).map((l) => JSON.parse(l));
  };
  return {
    file,
    log,
    answer: (...values) => appendFileSync(file, values.map((v) => `${JSON.stringify(v)}\n`).join("")),
    messages: () => log().filter((r) => r.dialog === "message").map((r) => r.args.message),
    asks: () => log().filter((r) => r.dialog === "ask").map((r) => r.args.message),
  };
}

/**
 * Starts the program and waits (up to `timeoutMs` for each stage) for the
 * main window behind the splash; `bus` keeps the session bus. `first` is
 * what the page showed once its script had run its first steps: whether the
 * splash was up, and the splash's line.
 * A window whose page does not come up is closed before this throws.
 */
export async function start(env, { bus = false, timeoutMs = 15000 } = {}) {
  const win = await openWindow({ binary: appBinary, args: ["--automation"], env: { ...(bus ? {} : noBus), ...env } });
  const js = (body, ...args) => win.wd.execute(body, ...args);
  try {
    // The status text is filled by the script's first steps; the splash
    // stays for at least 900 ms after that.
    const first = await until("the page", async () => {
      try {
        return await js(`if (!document.getElementById('status-text')?.textContent) return null;
          return { splash: !!document.getElementById('splash'), line: document.getElementById('splash-status')?.textContent ?? null };`);
      } catch {
        return null;
      }
    }, timeoutMs);
    await until("the splash to go", () => js("return !document.getElementById('splash')"), timeoutMs);
    return { win, wd: win.wd, js, first };
  } catch (e) {
    await win.close();
    throw e;
  }
}

/**
 * Clicks a row of the connection tree through the driver, bringing the tree
 * forward first. Each new SSH session brings the files view forward (until
 * a side tab is chosen by hand), so one that connected a moment ago may hide
 * the tree between the two steps: the tree is then brought forward again.
 */
export async function clickInTree(app, selector) {
  await until(`the tree row ${selector}`, async () => {
    await app.js("document.getElementById('tree-panel').hidden && document.querySelector('input[name=\"side-tab\"][value=\"tree\"]').click()");
    try {
      await app.wd.click(await app.wd.find(selector));
      return true;
    } catch (e) {
      if (e?.code === "element not interactable") return false;
      throw e;
    }
  });
}

/** The visible tab's terminal as the page holds it (a script expression). */
export const visibleTerminal = "document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal";

/** The visible tab's terminal buffer (scrollback and screen), one text per row. */
export const terminalRows = (app) => app.js(`return ${visibleTerminal}.bufferLines()`);

/**
 * Widens the window, waits for the program in the visible terminal to track
 * the mouse, and left-clicks row 2 three columns from the right edge (past
 * column 95, where a coordinate byte, 32 + column, is above 0x7F). Answers
 * the press and release reports of xterm.js's default encoding as od -tx1
 * prints them. Keys typed through the driver after this lose their shift state.
 */
export async function clickPastColumn95(app) {
  const term = visibleTerminal;
  await app.wd.setWindowRect({ width: 1600, height: 1000 });
  await until("a wide terminal", () => app.js(`return ${term}.cols >= 110`));
  await until("mouse tracking", () => app.js(`return ${term}.term.modes.mouseTrackingMode !== 'none'`), 30000);
  const [cols, rows] = await app.js(`return [${term}.cols, ${term}.rows]`);
  const box = await app.js("const r = document.querySelector('.view:not([hidden]) .xterm-screen').getBoundingClientRect(); return [r.width, r.height]");
  const col = cols - 3;
  const row = 2;
  await app.wd.clickAt(await app.wd.find(".view:not([hidden]) .xterm-screen"), (col - 0.5) * (box[0] / cols) - box[0] / 2, (row - 0.5) * (box[1] / rows) - box[1] / 2);
  const hex = (n) => n.toString(16).padStart(2, "0");
  const report = (button) => `1b 5b 4d ${hex(32 + button)} ${hex(32 + col)} ${hex(32 + row)}`;
  return `${report(0)} ${report(3)}`;
}

/** Types `text` (WebDriver keys) into the visible tab's terminal. */
export async function typeInTerminal(app, text) {
  return app.wd.sendKeys(await app.wd.find(".view:not([hidden]) .xterm-helper-textarea"), text);
}

/** Invokes a back-end command straight through the message handler; answers its reply text. */
export async function command(app, name, args = {}) {
  const r = await app.wd.evaluate(`return await window.webkit.messageHandlers.qarn.postMessage(arguments[0])`, `${name}\n${JSON.stringify(args)}`);
  return r?.value ?? r;
}

/**
 * Sends keys at the X level, as a keyboard does, to the program's window
 * (given the X focus first: Xvfb runs no window manager). They pass through
 * GTK and WebKit like a user's, modifiers included, where WebDriver's key
 * actions are made inside the page. `args` are xdotool's: ["key", "ctrl+Next"]
 * or ["type", "echo hi"].
 */
export function xdo(app, ...args) {
  const env = { ...process.env, DISPLAY: app.win.display };
  const run = (list) => execFileSync("xdotool", list, { env, timeout: 10000 }).toString();
  const window = run(["search", "--onlyvisible", "--name", "^Qarnview"]).trim().split("\n")[0];
  run(["windowfocus", "--sync", window, ...args.slice(0, 1), "--delay", "20", ...args.slice(1)]);
}

// What the terminal benchmarks share: a data folder with one saved SSH
// connection to the sshd fixture, and the page-side scripts (run through
// WebDriver in the window of a terminal tab).
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openWindow, until } from "../tests/webdriver/harness.mjs";

/** A private data folder whose tree holds one password connection, `name`, to the fixture's sshd. */
export function dataFolder(sshd, name) {
  const home = mkdtempSync(join(tmpdir(), "qarn-bench-"));
  mkdirSync(join(home, "com.qarnvale.app"), { mode: 0o700 });
  const tree = {
    folders: [],
    connections: [{ id: "41111111-1111-4111-8111-111111111111", folderId: null, name, protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } }],
  };
  writeFileSync(join(home, "com.qarnvale.app/connections.json"), JSON.stringify(tree));
  return home;
}

/** The test build's window (`binary`) on a fresh data folder whose tree holds one connection, `name`, to `sshd`. */
export function openBenchWindow(binary, sshd, name) {
  return openWindow({
    binary, args: ["--automation"],
    env: { XDG_DATA_HOME: dataFolder(sshd, name), DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qarn-bench-bus" },
  });
}

/**
 * In that window: waits for the page, runs `beforeConnect()` if given, opens
 * the connection's tab with the fixture's password and waits for the shell
 * prompt. Answers screen(), which reads the tab's terminal lines.
 */
export async function openShellTab(win, sshd, { beforeConnect } = {}) {
  const SLOW = 60000;
  const js = (body, ...args) => win.wd.execute(body, ...args);
  await win.wd.setTimeouts({ script: 600000 });
  await until("the page", async () => {
    try {
      return await js("return !!document.querySelector('#tree .node-name') && !document.getElementById('splash')");
    } catch {
      return false;
    }
  }, SLOW);
  if (beforeConnect) await beforeConnect();
  await win.wd.click(await win.wd.find("#tree .node-name"));
  await win.wd.click(await win.wd.find("#btn-connect"));
  await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
  await win.wd.sendKeys(await win.wd.find("#secret-input"), `${sshd.password}\uE007`);
  const screen = () => js("return document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.bufferLines()");
  await until("the shell prompt", async () => (await screen()).some((row) => /\$\s*$/.test(row)), SLOW);
  return screen;
}

// Page side: counts the session's output through the tab's terminal, keeps the
// chunks, and notes when the terminal has written everything up to the end mark.
export const INSTRUMENT = `
  const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
  const mark = arguments[0];
  const state = { start: null, end: null, bytes: 0, chunks: [] };
  let tail = new Uint8Array(0);
  const original = view.output.bind(view);
  const input = view.term.onData((data) => { if (state.start === null && data.includes("\\r")) state.start = performance.now(); });
  view.output = (bytes, written) => {
    original(bytes, written); // the tab's acknowledgements go on as usual
    if (state.start === null || state.done) return;
    state.chunks.push(bytes);
    state.bytes += bytes.length;
    const look = new Uint8Array(tail.length + Math.min(bytes.length, 512));
    look.set(tail);
    look.set(bytes.subarray(bytes.length - Math.min(bytes.length, 512)), tail.length);
    tail = look.subarray(Math.max(0, look.length - 512));
    const text = String.fromCharCode(...look);
    if (text.includes(mark)) {
      state.done = true;
      view.flushed(() => { state.end = performance.now(); input.dispose(); view.output = original; });
    }
  };
  window.__bench = state;
  view.term.clear();
  return true;`;

// Writes the kept chunks straight into the same terminal and answers the time
// taken; at most 4 MiB wait in the terminal at once, as the tab keeps it.
export const DIRECT = `
  const term = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.term;
  const chunks = window.__bench.chunks;
  term.clear();
  await new Promise((r) => setTimeout(r, 200));
  const start = performance.now();
  return await new Promise((resolve) => {
    let next = 0;
    let parsing = 0;
    const feed = () => {
      while (next < chunks.length && parsing < 4 * 1024 * 1024) {
        const chunk = chunks[next++];
        parsing += chunk.length;
        term.write(chunk, () => {
          parsing -= chunk.length;
          if (next === chunks.length && parsing === 0) resolve(performance.now() - start);
          else feed();
        });
      }
    };
    feed();
  });`;

// What the terminal benchmarks share: a data folder with one saved SSH
// connection to the sshd fixture, and the page-side scripts (run through
// WebDriver in the window of a terminal tab).
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openWindow, pageShown, until } from "../tests/webdriver/harness.mjs";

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

/**
 * The test build's window (`binary`) on a fresh data folder whose tree holds
 * one connection, `name`, to `sshd`; `env` adds to the program's environment.
 */
export function openBenchWindow(binary, sshd, name, env = {}) {
  return openWindow({
    binary, args: ["--automation"],
    env: { XDG_DATA_HOME: dataFolder(sshd, name), DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qarn-bench-bus", ...env },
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
  await pageShown(win, { timeoutMs: SLOW });
  if (beforeConnect) await beforeConnect();
  await win.wd.click(await win.wd.find("#tree .node-name"));
  await win.wd.click(await win.wd.find("#btn-connect"));
  await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
  await win.wd.sendKeys(await win.wd.find("#secret-input"), `${sshd.password}\uE007`);
  const screen = () => js("return document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.bufferLines()");
  await until("the shell prompt", async () => (await screen()).some((row) => /\$\s*$/.test(row)), SLOW);
  return screen;
}

// Page side: counts the session's output through the tab's terminal and notes
// when the terminal has written everything up to the end mark.
export const INSTRUMENT = `
  const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
  const mark = arguments[0];
  const state = { start: null, end: null, bytes: 0, frames: 0 };
  // The frames the terminal drew during the run (its row drawing, whichever renderer draws).
  const service = view.term._core._renderService;
  if (!service.__counted) {
    service.__counted = true;
    const renderRows = service._renderRows.bind(service);
    service._renderRows = (start, end) => { if (window.__bench?.start != null && window.__bench.end === null) window.__bench.frames += 1; return renderRows(start, end); };
  }
  let tail = new Uint8Array(0);
  const original = view.output.bind(view);
  // The sums of PHASES start with the clock: typing the command before it is not part of the run.
  const input = view.term.onData((data) => { if (state.start === null && data.includes("\\r")) { state.start = performance.now(); window.__phasesRestart?.(); } });
  view.output = (bytes, written) => {
    original(bytes, written); // the tab's acknowledgements go on as usual
    if (state.start === null || state.done) return;
    state.bytes += bytes.length;
    const look = new Uint8Array(tail.length + Math.min(bytes.length, 512));
    look.set(tail);
    look.set(bytes.subarray(bytes.length - Math.min(bytes.length, 512)), tail.length);
    tail = look.subarray(Math.max(0, look.length - 512));
    const text = String.fromCharCode(...look);
    if (text.includes(mark)) {
      state.done = true;
      view.flushed(() => { state.end = performance.now(); input.dispose(); view.output = original; state.finish(); });
    }
  };
  // Awaited by one script call: polling the page meanwhile would take its thread from the run.
  state.finished = new Promise((resolve) => (state.finish = resolve));
  window.__bench = state;
  view.term.clear();
  return true;`;

/**
 * Types `cat file` into the visible tab's terminal (`textarea`, its input)
 * and waits until the terminal has written all of it, through INSTRUMENT
 * with the end mark BENCH-END-`index` (unique in the window). Answers the
 * time and the bytes counted, with PHASES's sums when `phases` is set.
 */
export async function catInTab(win, textarea, file, index, { phases = false } = {}) {
  const js = (body, ...args) => win.wd.execute(body, ...args);
  await js(INSTRUMENT, `BENCH-END-${index}`);
  if (phases) await js(PHASES);
  await win.wd.sendKeys(textarea, `cat ${file}; printf '%s-%s\\n' BENCH-END ${index}\uE007`);
  // A run that stalls is told apart from a lost answer: after 240 s the page says where it stands.
  const answer = await win.wd.evaluate(`const s = window.__bench;
    const late = await Promise.race([s.finished.then(() => false), new Promise((r) => setTimeout(() => r(true), 240000))]);
    if (late) {
      const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
      throw new Error("no end after 240 s: " + JSON.stringify({ start: s.start, bytes: s.bytes, done: !!s.done, backlog: view.backlog(), visible: view.visible() }));
    }
    return { start: s.start, end: s.end, bytes: s.bytes, frames: s.frames }`);
  if (answer.error) throw new Error(`the whole output: ${answer.error}`);
  const state = answer.value;
  return { ms: state.end - state.start, bytes: state.bytes, frames: state.frames, phases: phases ? await js(PHASES_READ) : null };
}

/**
 * Sizes the window so that the visible tab's terminal fits `cols` x `rows`
 * cells, as a user would by resizing it: the window grows or shrinks by the
 * cells missing, in a few steps (the terminal fits whole cells to its room,
 * so a step can land a cell short). Answers the terminal's size, or throws
 * when the window cannot be given that size.
 */
export async function sizeTerminal(win, cols, rows) {
  const js = (body, ...args) => win.wd.execute(body, ...args);
  const read = () => js(`
    const t = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.term;
    const cell = t._core._renderService.dimensions.css.cell;
    return { cols: t.cols, rows: t.rows, width: cell.width, height: cell.height };`);
  let now = await read();
  for (let step = 0; step < 6 && (now.cols !== cols || now.rows !== rows); step += 1) {
    const rect = await win.wd.windowRect();
    // The room left over a whole cell stays as it was, so the difference in cells is mostly the size asked for.
    const width = Math.ceil(rect.width + (cols - now.cols) * now.width);
    const height = Math.ceil(rect.height + (rows - now.rows) * now.height);
    await win.wd.setWindowRect({ width, height });
    // The terminal refits on its host's next resize; a step that lands a cell short gives up waiting and takes another.
    try {
      await until("the terminal's new size", async () => {
        now = await read();
        return now.cols === cols && now.rows === rows;
      }, 3000);
    } catch {
      now = await read();
    }
  }
  if (now.cols !== cols || now.rows !== rows) throw new Error(`the terminal is ${now.cols}x${now.rows}, not ${cols}x${rows}`);
  return { cols: now.cols, rows: now.rows };
}

/** Switches the visible tab's terminal to `kind` ("dom" or "webgl"); answers the renderer in use afterwards. */
export function useRenderer(win, kind) {
  return win.wd.execute("return document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.useRenderer(arguments[0])", kind);
}

/**
 * Keystroke echo at the shell prompt of the visible tab: `count` letters
 * typed one at a time into the terminal (as typed input, through the tab to
 * the server and back), each timed from the key to the first frame drawn
 * after its echo is parsed. The line is cleared (Ctrl+U) every 40 letters.
 * Answers the latencies in ms.
 */
export async function echoInTab(win, count) {
  const result = await win.wd.evaluate(`
    const [count] = a;
    const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
    const original = view.output.bind(view);
    const times = [];
    let waiting = null;
    view.output = (bytes, written) => {
      original(bytes, written);
      const w = waiting;
      if (!w) return;
      waiting = null;
      view.flushed(() => requestAnimationFrame(() => w(performance.now())));
    };
    const key = (text) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no echo")), 5000);
      const from = performance.now();
      waiting = (at) => { clearTimeout(timer); resolve(at - from); };
      view.term.input(text, true);
    });
    try {
      for (let i = 0; i < count; i++) {
        if (i > 0 && i % 40 === 0) { await key("\x15"); await new Promise((r) => setTimeout(r, 30)); }
        times.push(await key(String.fromCharCode(97 + (i % 26))));
        await new Promise((r) => setTimeout(r, 10 + (i % 7)));
      }
      await key("\x15");
    } finally {
      view.output = original;
    }
    return times;`, count);
  if (result.error) throw new Error(result.error);
  return result.value;
}

// Page side: notes when the typed input first holds `startOn` (arguments[1])
// and when the terminal has written the output that holds the mark
// (arguments[0]), in window[arguments[2]] as { start, end }; wall-clock
// times when arguments[3] is true (to compare with files the back end
// writes), else the page's own clock. arguments[4]: clear the terminal first.
export const WATCH = `
  const [mark, startOn, name, wall, clear] = arguments;
  const now = () => (wall ? Date.now() : performance.now());
  const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
  const state = { start: null, end: null };
  window[name] = state;
  let tail = "";
  const original = view.output.bind(view);
  const input = view.term.onData((data) => { if (state.start === null && data.includes(startOn)) state.start = now(); });
  view.output = (bytes, written) => {
    original(bytes, written);
    if (state.start === null || state.seen) return;
    const text = tail + new TextDecoder().decode(bytes.subarray(Math.max(0, bytes.length - 4096)));
    tail = text.slice(-64);
    if (text.includes(mark)) {
      state.seen = true;
      view.flushed(() => { state.end = now(); input.dispose(); view.output = original; });
    }
  };
  if (clear) view.term.clear();
  return true;`;

// Page side, with QARN_BENCH_PHASES=1: where the page's thread spends the
// time (performance.now() around each phase), summed until read. dispatch:
// the session's messages, from the page's entry point on (frame decoding,
// the session log, the highlighter, handing to the terminal); highlight:
// the highlighter's part of that; parse: the terminal's parsing of what it
// was given; render: its row drawing (not style, layout or paint); starved:
// time the terminal had parsed everything and waited for more output, less
// the row drawing meanwhile (dry: how often it ran out). Also counted: the
// frames drawn and the slices (tasks) the parsing took; the engine draws a
// frame between two slices at most, and each costs style, layout and paint
// besides the row drawing: paint, from the end of the row drawing to the
// engine's next task (less the phases above run meanwhile).
export const PHASES = `
  const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
  const core = view.term._core;
  const p = window.__phases ??= {};
  window.__phasesRestart = () => Object.assign(p, { dispatch: 0, highlight: 0, parse: 0, render: 0, paint: 0, frames: 0, slices: 0, dry: 0, starved: 0, messages: 0, largest: 0, emptySince: null });
  window.__phasesRestart();
  if (p.installed) return true;
  p.installed = true;
  const timed = (key, fn) => (...args) => {
    const from = performance.now();
    try { return fn(...args); } finally { p[key] += performance.now() - from; }
  };
  const dispatch = window.__qarnChannelDispatch;
  window.__qarnChannelDispatch = (id, data) => {
    if (p.emptySince !== null) { p.starved += performance.now() - p.emptySince; p.emptySince = null; }
    p.messages += 1;
    p.largest = Math.max(p.largest, data?.length ?? 0);
    // Right after typed input the terminal parses a write at once, inside the dispatch: that time counts as parse only.
    const from = performance.now();
    const parsed = p.parse;
    try { return dispatch(id, data); } finally { p.dispatch += performance.now() - from - (p.parse - parsed); }
  };
  view.highlighter.process = timed("highlight", view.highlighter.process.bind(view.highlighter));
  const writes = core._writeBuffer;
  const parse = timed("parse", writes._action);
  writes._action = (data, promise) => {
    const out = parse(data, promise);
    queueMicrotask(() => { if (writes._pendingData === 0 && p.emptySince === null) { p.emptySince = performance.now(); p.dry += 1; } });
    return out;
  };
  const inner = writes._innerWrite.bind(writes);
  writes._innerWrite = (lastTime, result) => { if (!lastTime) p.slices += 1; return inner(lastTime, result); };
  // The rows are drawn in an animation frame; the engine's style, layout and
  // paint follow before its next task, where a message posted meanwhile
  // arrives: that time, less the dispatch and parse of tasks run before it.
  const frameEnd = new MessageChannel();
  let painting = null;
  frameEnd.port1.onmessage = () => {
    const now = performance.now();
    const took = now - painting.from - (p.dispatch + p.parse + p.render - painting.measured);
    // Time since the terminal ran dry counts as starved until the next message: not twice.
    const idle = p.emptySince === null ? 0 : now - Math.max(p.emptySince, painting.from);
    painting = null;
    if (took <= 0) return;
    p.paint += took;
    p.starved -= Math.min(took, idle);
  };
  const render = core._renderService._renderRows.bind(core._renderService);
  core._renderService._renderRows = (start, end) => {
    const from = performance.now();
    try { return render(start, end); } finally {
      const took = performance.now() - from;
      p.render += took;
      p.frames += 1;
      if (p.emptySince !== null) p.starved -= took;
      if (!painting) {
        painting = { from: performance.now(), measured: p.dispatch + p.parse + p.render };
        frameEnd.port2.postMessage(0);
      }
    }
  };
  return true;`;

/** Reads the sums PHASES keeps and starts them again. */
export const PHASES_READ = `
  const p = window.__phases;
  const out = { dispatch: p.dispatch, highlight: p.highlight, parse: p.parse, render: p.render, paint: p.paint, frames: p.frames, slices: p.slices, dry: p.dry, starved: p.starved, messages: p.messages, largest: p.largest };
  Object.assign(p, { dispatch: 0, highlight: 0, parse: 0, render: 0, paint: 0, frames: 0, slices: 0, dry: 0, starved: 0, messages: 0, largest: 0, emptySince: null });
  return out;`;

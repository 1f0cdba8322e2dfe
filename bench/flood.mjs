// An endless flood of output in an SSH tab of the real window, against the
// sshd fixture (needs the test build):
//   (a) `base64 /dev/urandom` for 60 s: the peak PSS of the program and its
//       web processes during the flood, minus the figure before it, against
//       the same for the reference web terminal (bench/
//       web_terminal_reference.mjs) under the same flood from the same
//       server (aims: at most the reference's growth; the program's own
//       anonymous share at most 16 MiB);
//   (b) Ctrl+C during the flood until the terminal has written the output of
//       a command typed after it, median of 5, on the machine as it is and
//       then beside a CPU hog (stress-ng, one busy worker per core, at the
//       same priority) (aims: under 200 ms both); each round three times, in
//       turns: with the window the page measures, with the back end's fixed
//       12/9 MiB marks (the page naming a window past them), so the ratio
//       shows what the window gains, and the same keys at an idle prompt.
//       Apart: the time to the terminal's echo of the interrupt (what was on
//       the way in front of the key), the time the driver took to type the
//       command (its Enter reaching the page) and from there to its output;
//       QARN_BENCH_PHASES=1 adds the page's phases from the key on;
//   (c) bench/terminal_throughput.mjs, run after it, for its ratios (aim: at
//       least 1.0).
//   node bench/flood.mjs   QARN_BUILD_DIR=build by default; QARN_FLOOD_SECS=60
//   the flood's length; QARN_FLOOD_THROUGHPUT=0 skips (c); QARN_FLOOD_DEBUG=1
//   prints each process's PSS as it is sampled; QARN_FLOOD_PLAIN=1 turns the
//   keyword highlighting off first; QARN_FLOOD_RENDERER=webgl draws with the
//   WebGL add-on (dom by default); QARN_FLOOD_HOG=N the hog's workers (the
//   core count by default, 0: no hog). Needs stress-ng for the hog.
import { spawn, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startSshd } from "../tests/webdriver/sshd.mjs";
import { until } from "../tests/webdriver/harness.mjs";
import { openBenchWindow, openShellTab, PHASES, PHASES_READ, useRenderer, WATCH } from "./terminal_page.mjs";
import { byProcess, programProcesses, pss } from "./processes.mjs";
import { sshCommand, startReference } from "./web_terminal_reference.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const FLOOD_SECS = Number(process.env.QARN_FLOOD_SECS ?? 60);
const ROUNDS = 5;
const phases = process.env.QARN_BENCH_PHASES === "1";
const KEY = { enter: "\uE007", ctrl: "\uE009", null: "\uE000" };
const MiB = 1024 * 1024;

// Beside WATCH: what the page holds when Ctrl+C goes out (its queue and
// unparsed writes, its measured rate and window), what arrives after it
// until the terminal's echo of the interrupt ("^C", which follows whatever
// was on the way: the back end's gate, libssh's window, sshd) and when that
// echo is written, and when the typed command's Enter reaches the page.
const INFLIGHT = `
  const [mark] = arguments;
  const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
  const state = window.__inflight = { backlog: 0, window: 0, rate: 0, after: 0, start: null, typed: 0, echoed: false, echoParsed: null, echoBytes: 0 };
  let tail = "";
  const original = view.output.bind(view);
  const input = view.term.onData((data) => {
    if (state.start !== null && data.includes("\\r")) { state.typed = performance.now() - state.start; input.dispose(); }
    if (state.start !== null || !data.includes("\\x03")) return;
    state.start = performance.now();
    state.backlog = view.backlog();
    state.window = view.window();
    const fixed = view.tuning.window;
    view.tuning.window = null;
    state.rate = view.window() / 100; // the measured one, also in the turns that name a window past the marks
    view.tuning.window = fixed;
  });
  view.output = (bytes, written) => {
    original(bytes, written);
    if (state.start === null) return;
    state.after += bytes.length;
    const text = tail + new TextDecoder().decode(bytes.subarray(Math.max(0, bytes.length - 4096)));
    tail = text.slice(-64);
    // The terminal's echo of the interrupt follows everything that was on the way before it (base64 has no "^").
    if (!state.echoed && text.includes("^C")) {
      state.echoed = true;
      const through = state.after;
      view.flushed(() => { state.echoParsed = performance.now() - state.start; state.echoBytes = through; });
    }
    if (text.includes(mark)) view.output = original;
  };
  return true;`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


const sshd = await startSshd(buildDir);
const win = await openBenchWindow(binary, sshd, "flood");
const js = (body, ...args) => win.wd.execute(body, ...args);
let figures = {};
try {
  const screen = await openShellTab(win, sshd, {
    beforeConnect: () => process.env.QARN_FLOOD_PLAIN && js("localStorage.setItem('qarn.terminal.highlight', '0'); return true"),
  });
  const textarea = await win.wd.find(".view:not([hidden]) .xterm-helper-textarea");
  const type = (text) => win.wd.sendKeys(textarea, text);
  const renderer = process.env.QARN_FLOOD_RENDERER ?? "dom";
  if (await useRenderer(win, renderer) !== renderer) throw new Error(`the tab cannot draw with ${renderer}`);
  console.log(`renderer: ${renderer}`);

  // (a) memory over a long flood, then the same flood through the reference web terminal
  const growth = async (driverPid, start, stop) => {
    await sleep(2000);
    const pids = programProcesses(driverPid);
    const before = pss(pids);
    const beforeEach = byProcess(pids);
    const peakEach = new Map(beforeEach);
    const running = start();
    let peak = before;
    const started = Date.now();
    while (Date.now() - started < FLOOD_SECS * 1000) {
      await sleep(500);
      const now = programProcesses(driverPid);
      peak = Math.max(peak, pss(now));
      for (const [name, bytes] of byProcess(now)) peakEach.set(name, Math.max(peakEach.get(name) ?? 0, bytes));
      if (process.env.QARN_FLOOD_DEBUG) console.log(now.map((p) => `${readFileSync(`/proc/${p}/comm`, "utf8").trim()}=${(pss([p]) / MiB).toFixed(0)}`).join(" "));
    }
    await stop(running);
    return { before, peak, each: new Map([...peakEach].map(([name, bytes]) => [name, bytes - (beforeEach.get(name) ?? 0)])) };
  };
  figures.tab = await growth(win.driverPid, () => type(`base64 /dev/urandom${KEY.enter}`), async () => {
    await type(`${KEY.ctrl}c${KEY.null}`);
    await type(`clear${KEY.enter}`);
    await sleep(1000);
  });
  const size = await js("const t = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.term; return { cols: t.cols, rows: t.rows }");
  const reference = await startReference({ buildDir, cols: size.cols, rows: size.rows });
  try {
    figures.reference = await growth(reference.driverPid,
      () => reference.run(sshCommand(sshd, "base64 /dev/urandom"), { stopAfterMs: FLOOD_SECS * 1000 + 1000 }),
      (running) => running);
  } finally {
    await reference.close();
  }

  // (b) Ctrl+C during the flood, five times, quiet and beside the hog
  const FIXED = 64 * MiB; // past the high mark: the back end keeps its full marks
  const interrupt = async (label, round, flood) => {
    const mark = `FLOOD-END-${label}${round}X`;
    if (flood) {
      await type(`base64 /dev/urandom${KEY.enter}`);
      await sleep(3000);
    }
    await js(WATCH, mark, "\x03", "__flood", false, false);
    await js(INFLIGHT, mark);
    if (phases) await js(PHASES);
    // Two calls: in one, the driver keeps Ctrl held for the text after it.
    await type(`${KEY.ctrl}c${KEY.null}`);
    await type(`echo FLOOD-END-${label}$((${round}+0))X${KEY.enter}`);
    try {
      const s = await until("the command's output", () => js("const s = window.__flood; return s.end === null ? null : s"), 20000);
      const f = await until("the interrupt's echo", () => js("const f = window.__inflight; return f.echoParsed === null ? null : f"), 20000);
      const ms = s.end - s.start;
      if (phases) {
        const p = await js(PHASES_READ);
        console.log(`    page phases from the key on: parse ${p.parse.toFixed(0)} ms, dispatch ${p.dispatch.toFixed(0)} ms, highlight ${p.highlight.toFixed(0)} ms, ` +
                    `row drawing ${p.render.toFixed(0)} ms in ${p.frames} frames, ${p.slices} slices, ran dry ${p.dry} times (${p.starved.toFixed(0)} ms), ${p.messages} messages`);
      }
      const mb = (n) => (n / 1e6).toFixed(2);
      if (flood)
        console.log(`    at the key ${mb(f.backlog)} MB waited or was parsing in the page, rate ${(f.rate / 1e3).toFixed(1)} MB/s (window ${mb(f.window)} MB); ` +
                    `${mb(f.echoBytes)} MB more arrived before the interrupt's echo, which was written ${f.echoParsed.toFixed(0)} ms after the key ` +
                    `(${mb(f.backlog + f.echoBytes)} MB in that time, ${((f.backlog + f.echoBytes) / f.echoParsed / 1e3).toFixed(1)} MB/s); ` +
                    `the command's Enter reached the page ${f.typed.toFixed(0)} ms after the key`);
      return { total: ms, echo: f.echoParsed, typed: f.typed, after: ms - f.typed };
    } catch (e) {
      console.log(JSON.stringify(await js("return window.__flood")), JSON.stringify((await screen()).filter(Boolean).slice(-8)));
      throw e;
    }
  };
  const tuning = "document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.tuning";
  const TURNS = { measured: "measured window", fixed: "fixed marks", idle: "no flood" };
  const interrupts = async (label) => {
    const by = { measured: [], fixed: [], idle: [] };
    for (let round = 0; round < ROUNDS; round += 1) {
      for (const turn of round % 2 === 0 ? ["measured", "fixed", "idle"] : ["idle", "fixed", "measured"]) {
        await js(`${tuning}.window = arguments[0]; return true`, turn === "fixed" ? FIXED : null);
        const r = await interrupt(`${label}${turn}`, round, turn !== "idle");
        const window = await js("return document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.window()");
        by[turn].push(r);
        console.log(`${label} round ${round + 1}, ${TURNS[turn]}: Ctrl+C to the next command's output ${r.total.toFixed(0)} ms; to the interrupt's echo ${r.echo.toFixed(0)} ms; ` +
                    `the command typed in ${r.typed.toFixed(0)} ms, its Enter to its output ${r.after.toFixed(0)} ms (window named ${(window / MiB).toFixed(1)} MiB)`);
        await sleep(500);
      }
    }
    await js(`${tuning}.window = null; return true`);
    return by;
  };
  figures.latencies = await interrupts("quiet");
  const workers = Number(process.env.QARN_FLOOD_HOG ?? availableParallelism());
  if (workers > 0) {
    const hog = spawn("stress-ng", ["--cpu", String(workers), "--timeout", "300s", "--quiet"], { stdio: "ignore" });
    const gone = new Promise((r) => hog.once("exit", r));
    hog.once("error", (e) => console.log(`no CPU hog: ${e.message}`));
    try {
      await sleep(1000);
      figures.loaded = await interrupts("loaded");
    } finally {
      hog.kill("SIGTERM");
      await gone;
    }
    figures.workers = workers;
  }
} finally {
  await win.close();
  await sshd.stop();
}

const grew = (f) => (f.peak - f.before) / MiB;
const eachText = (f) => [...f.each].map(([name, bytes]) => `${name} ${(bytes / MiB).toFixed(1)}`).join(", ");
// /proc/PID/comm keeps 15 characters: "qarn-app-testin".
const own = ([...figures.tab.each].find(([name]) => name.startsWith("qarn-app"))?.[1] ?? 0) / MiB;
console.log(`(a) ${FLOOD_SECS} s of base64 /dev/urandom: PSS growth of the program and its web processes ${grew(figures.tab).toFixed(1)} MiB ` +
            `(${(figures.tab.before / MiB).toFixed(1)} MiB before); the reference web terminal under the same flood ${grew(figures.reference).toFixed(1)} MiB ` +
            `(${(figures.reference.before / MiB).toFixed(1)} MiB before) (aim: at most the reference's)`);
console.log(`    the program's own share ${own.toFixed(1)} MiB (aim at most 16 MiB); peak growth of anonymous memory by process, MiB (peaks need not fall together): ` +
            `tab: ${eachText(figures.tab)}; reference: ${eachText(figures.reference)}`);
const med = (rs, key) => median(rs.map((r) => r[key]));
const turnText = (rs) => `${med(rs, "total").toFixed(0)} ms (to the interrupt's echo ${med(rs, "echo").toFixed(0)} ms, typing the command ${med(rs, "typed").toFixed(0)} ms, its Enter to its output ${med(rs, "after").toFixed(0)} ms)`;
const interruptText = (f) => `median of ${ROUNDS} ${turnText(f.measured)} (aim under 200 ms); with the fixed 12/9 MiB marks ${turnText(f.fixed)}, ` +
  `ratio fixed/measured ${(med(f.fixed, "total") / med(f.measured, "total")).toFixed(2)}; the same keys without a flood ${turnText(f.idle)}`;
console.log(`(b) Ctrl+C during the flood to the next command's output, quiet: ${interruptText(figures.latencies)}`);
if (figures.loaded) console.log(`    beside a CPU hog of ${figures.workers} workers: ${interruptText(figures.loaded)}`);
if (process.env.QARN_FLOOD_THROUGHPUT !== "0") {
  const run = spawnSync(process.execPath, [join(here, "terminal_throughput.mjs"), "5"], { env: { ...process.env, QARN_BUILD_DIR: buildDir }, encoding: "utf8" });
  const ratios = /^ratios SSH tab \/ reference web terminal, median of \d+ rounds: (.*) \(aim/m.exec(run.stdout ?? "");
  process.stdout.write(run.stdout ?? "");
  console.log(`(c) terminal throughput ratios against the reference web terminal, median of 5: ${ratios ? ratios[1].trim() : "not measured: " + (run.stderr ?? "").slice(-400)} (aim at least 1.0)`);
}

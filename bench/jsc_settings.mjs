// What a setting of JavaScriptCore's collector costs the SSH tab, against
// the program as it ships, in one run: two windows of the test build side by
// side on the sshd fixture, the second with the setting in its environment
// (the web processes inherit it; the program keeps a value it finds there),
// taking turns in each round:
//   - `cat` of the three files of bench/output_files.mjs (16 MiB each by
//     default) until the terminal has written them;
//   - keystroke echo at the shell prompt: a key typed until the terminal has
//     written its echo, the p99 of the keys of a round;
//   - memory of the program and its web processes (PSS): at rest once the
//     tab has opened, before any output (idle), the peak during a round's
//     output, and at rest again after it (after).
// Prints the medians of the rounds for both (the echo's p50 and p99 over the
// keys of all rounds) and the ratio setting/default of each; a setting is
// worth shipping only where none costs 5 % or more (throughput at least
// 0.95 of the default, echo p99 and idle memory at most 1.05 of it).
//   node bench/jsc_settings.mjs 'JSC_gcMaxHeapSize=67108864 JSC_useGenerationalGC=false' [rounds=5]
//   QARN_BUILD_DIR=build by default, QARN_BENCH_MIB=16 each file's size,
//   QARN_BENCH_KEYS=60 keys a round, QARN_BENCH_BASELINE='NAME=VALUE ...' the
//   first window's environment instead of none: the program sets
//   JSC_gcMaxHeapSize=33554432 itself, and QARN_BENCH_BASELINE=JSC_gcMaxHeapSize=0
//   with the setting JSC_gcMaxHeapSize=33554432 measures what it saves
import { chmodSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startSshd } from "../tests/webdriver/sshd.mjs";
import { until } from "../tests/webdriver/harness.mjs";
import { catInTab, openBenchWindow, openShellTab } from "./terminal_page.mjs";
import { KINDS, writeFile } from "./output_files.mjs";
import { programProcesses, pss } from "./processes.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const setting = process.argv[2];
if (!setting) {
  console.error("usage: node bench/jsc_settings.mjs 'NAME=VALUE ...' [rounds]");
  process.exit(2);
}
const parseEnv = (text) => Object.fromEntries(text.trim().split(/\s+/).filter(Boolean).map((pair) => {
  const at = pair.indexOf("=");
  if (at <= 0) throw new Error(`not NAME=VALUE: ${pair}`);
  return [pair.slice(0, at), pair.slice(at + 1)];
}));
const baseline = process.env.QARN_BENCH_BASELINE ?? "";
const env = parseEnv(setting);
const rounds = Number(process.argv[3] ?? 5);
const SIZE = Number(process.env.QARN_BENCH_MIB ?? 16) * 1024 * 1024;
const KEYS = Number(process.env.QARN_BENCH_KEYS ?? 60);
const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const median = (xs) => quantile(xs, 0.5);

// Page side: the time from a typed "z" to the terminal having written the
// output that echoes it, for every key, in window.__echo.samples.
const ECHO = `
  const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
  if (window.__echo) { window.__echo.samples = []; return true; }
  const state = window.__echo = { samples: [], typed: null };
  view.term.onData((data) => { if (data === "z") state.typed = performance.now(); });
  const original = view.output.bind(view);
  view.output = (bytes, written) => {
    original(bytes, written);
    if (state.typed === null || !bytes.includes(0x7a)) return;
    const typed = state.typed;
    state.typed = null;
    view.flushed(() => state.samples.push(performance.now() - typed));
  };
  return true;`;

const sshd = await startSshd(buildDir);
const dir = mkdtempSync(join(tmpdir(), "qarn-bench-jsc-"));
chmodSync(dir, 0o755);
const sides = [];
try {
  for (const [name, extra] of [["default", parseEnv(baseline)], ["setting", env]]) {
    const win = await openBenchWindow(binary, sshd, `bench-${name}`, extra);
    sides.push({ name, win, runs: [] });
    await openShellTab(win, sshd);
    win.textarea = await win.wd.find(".view:not([hidden]) .xterm-helper-textarea");
  }
  await sleep(3000);
  for (const side of sides) side.idle = pss(programProcesses(side.win.driverPid));
  const js = (win, body, ...args) => win.wd.execute(body, ...args);
  const size = await js(sides[0].win, "const t = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.term; return { cols: t.cols, rows: t.rows }");
  const files = KINDS.map((kind) => {
    const file = join(dir, `${kind}.txt`);
    writeFile(file, kind, SIZE, size);
    return { kind, file };
  });
  console.log(`setting: ${setting}; default: ${baseline || "the program as it ships"}; terminal ${size.cols}x${size.rows}, ${SIZE / MiB} MiB a file, ${KEYS} keys a round`);

  let marks = 0;
  // Blocks of keys: what each block measured is collected before the line is cleared.
  const typeKeys = async (win) => {
    const all = [];
    await js(win, ECHO);
    for (let key = 0; key < KEYS; key += 1) {
      const before = await js(win, "return window.__echo.samples.length");
      await win.wd.sendKeys(win.textarea, "z");
      await until("the echo", async () => (await js(win, "return window.__echo.samples.length")) > before, 10000);
      if (key % 20 === 19 || key === KEYS - 1) {
        all.push(...await js(win, "const s = window.__echo.samples; window.__echo.samples = []; return s"));
        await win.wd.sendKeys(win.textarea, "\uE009u\uE000"); // Ctrl+U: an empty line again
      }
    }
    return all;
  };
  const round = async ({ win, runs }) => {
    const pids = () => programProcesses(win.driverPid);
    let peak = pss(pids());
    const sampler = setInterval(() => { peak = Math.max(peak, pss(pids())); }, 250);
    const times = {};
    try {
      for (const { kind, file } of files) times[kind] = (await catInTab(win, win.textarea, file, marks++)).ms;
    } finally {
      clearInterval(sampler);
    }
    const echo = await typeKeys(win);
    await sleep(3000);
    runs.push({ times, echo, peak, after: pss(pids()) });
  };
  for (let r = 0; r < rounds; r += 1) {
    const order = r % 2 === 0 ? sides : [...sides].reverse();
    for (const side of order) await round(side);
    const [a, b] = sides.map((s) => s.runs.at(-1));
    console.log(`round ${r + 1}: ` + KINDS.map((k) => `${k} ${a.times[k].toFixed(0)}/${b.times[k].toFixed(0)} ms`).join(", ") +
      `; echo p99 ${quantile(a.echo, 0.99).toFixed(1)}/${quantile(b.echo, 0.99).toFixed(1)} ms; ` +
      `peak ${(a.peak / MiB).toFixed(0)}/${(b.peak / MiB).toFixed(0)}, after ${(a.after / MiB).toFixed(0)}/${(b.after / MiB).toFixed(0)} (default/setting)`);
  }
  const [base, cand] = sides.map((s) => s.runs);
  const ratioOf = (pick) => median(base.map((run, i) => pick(cand[i]) / pick(run)));
  const verdicts = [];
  // One figure of both sides; `aim` (or null: shown only) takes the ratio setting/default.
  const report = (label, a, b, ratio, unit, scale, aim) => {
    const ok = aim === null ? null : aim(ratio);
    if (ok !== null) verdicts.push(ok);
    console.log(`${label}: default ${(a / scale).toFixed(1)} ${unit}, setting ${(b / scale).toFixed(1)} ${unit}, ratio setting/default ${ratio.toFixed(3)}${ok === null ? "" : ok ? " (within 5 %)" : " (costs 5 % or more)"}`);
  };
  // A figure of every round: the medians of both sides and the median of the rounds' ratios.
  const line = (label, pick, unit, scale, aim) =>
    report(label, median(base.map(pick)), median(cand.map(pick)), ratioOf(pick), unit, scale, aim);
  // Throughput is the inverse of the time: a ratio of times above 1.05 is a rate below 0.95.
  for (const kind of KINDS) line(`cat ${kind} time`, (run) => run.times[kind], "ms", 1, (x) => x < 1 / 0.95);
  const pooled = (side) => side.runs.flatMap((run) => run.echo);
  const [echoA, echoB] = sides.map(pooled);
  console.log(`keystroke echo p50 over ${echoA.length} keys each: default ${quantile(echoA, 0.5).toFixed(1)} ms, setting ${quantile(echoB, 0.5).toFixed(1)} ms`);
  // The page's clock counts whole milliseconds: one tick more is not a cost.
  const [p99A, p99B] = [quantile(echoA, 0.99), quantile(echoB, 0.99)];
  report(`keystroke echo p99 over ${echoA.length} keys each`, p99A, p99B, p99B / p99A, "ms", 1, (x) => x < 1.05 || p99B - p99A <= 1);
  const [idleA, idleB] = sides.map((side) => side.idle);
  report("memory idle (the tab open, before any output)", idleA, idleB, idleB / idleA, "MiB", MiB, (x) => x < 1.05);
  line("memory after the output", (run) => run.after, "MiB", MiB, null);
  line("memory peak during the output", (run) => run.peak, "MiB", MiB, null);
  console.log(verdicts.every(Boolean) ? `worth shipping: costs less than 5 % on each` : `not worth shipping: costs 5 % or more on at least one`);
} finally {
  for (const { win } of sides) await win.close();
  await sshd.stop();
  rmSync(dir, { recursive: true, force: true });
}

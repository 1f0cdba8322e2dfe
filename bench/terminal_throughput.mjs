// End-to-end output throughput of an SSH tab in the real window: `cat` of a
// 64 MiB file on the sshd fixture until the terminal has written all of it
// (the xterm.js write callback), against the same bytes, as the session
// delivered them, written straight into the same terminal from memory. The
// three files of bench/output_files.mjs take turns: plain log lines, coloured
// lines (escape codes most of the bytes) and full-screen redraws at the
// terminal's own size. Prints both rates and their ratio for each (aim: at
// least 0.9). Needs the test build.
//   node bench/terminal_throughput.mjs [rounds]   QARN_BUILD_DIR=build by default,
//   QARN_BENCH_MIB=64 each file's size, QARN_BENCH_PHASES=1 also prints where
//   the page's thread spent each run (see PHASES in terminal_page.mjs),
//   QARN_BENCH_HIGHLIGHT=0 turns the tab's highlighter off (the direct write
//   never highlights, so this compares the path from the server alone)
import { chmodSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startSshd } from "../tests/webdriver/sshd.mjs";
import { until } from "../tests/webdriver/harness.mjs";
import { DIRECT, INSTRUMENT, openBenchWindow, openShellTab, PHASES, PHASES_READ } from "./terminal_page.mjs";
import { KINDS, writeFile } from "./output_files.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const rounds = Number(process.argv[2] ?? 2);
const SIZE = Number(process.env.QARN_BENCH_MIB ?? 64) * 1024 * 1024;
const ENTER = "\uE007";
const phases = process.env.QARN_BENCH_PHASES === "1";
const ms = (value) => `${value.toFixed(0)} ms`;
// The rest: everything else on the page's thread (collection, style, layout, paint, timers) and idle time.
const phaseText = (p, total) =>
  `dispatch ${ms(p.dispatch)} (highlight ${ms(p.highlight)}), parse ${ms(p.parse)}, render ${ms(p.render)}, starved ${ms(p.starved)}, ` +
  `rest ${ms(total - p.dispatch - p.parse - p.render - p.starved)}; ${p.messages} messages, the largest ${p.largest} bytes`;

const sshd = await startSshd(buildDir);
const dir = mkdtempSync(join(tmpdir(), "qarn-bench-cat-"));
chmodSync(dir, 0o755);
const win = await openBenchWindow(binary, sshd, "bench");
const js = (body, ...args) => win.wd.execute(body, ...args);
try {
  await openShellTab(win, sshd);
  if (process.env.QARN_BENCH_HIGHLIGHT === "0") await js("document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.highlighter.enabled = false; return true");
  const textarea = await win.wd.find(".view:not([hidden]) .xterm-helper-textarea");

  const size = await js("const t = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.term; return { cols: t.cols, rows: t.rows }");
  const files = KINDS.map((kind) => {
    const file = join(dir, `${kind}.txt`);
    writeFile(file, kind, SIZE, size);
    return { kind, file };
  });
  console.log(`terminal ${size.cols}x${size.rows}, ${SIZE / 1048576} MiB a file`);

  const results = new Map(KINDS.map((kind) => [kind, []]));
  let marks = 0;
  for (let round = 0; round < rounds; round += 1) {
    for (const { kind, file } of files) {
      const mark = `BENCH-END-${marks}`;
      await js(INSTRUMENT, mark);
      if (phases) await js(PHASES);
      await win.wd.sendKeys(textarea, `cat ${file}; printf '%s-%s\\n' BENCH-END ${marks}${ENTER}`);
      marks += 1;
      const state = await until("the whole output", () => js("const s = window.__bench; return s.end === null ? null : { start: s.start, end: s.end, bytes: s.bytes }"), 600000);
      const endToEnd = state.end - state.start;
      const tabPhases = phases ? await js(PHASES_READ) : null;
      const direct = (await win.wd.evaluate(DIRECT)).value;
      const directPhases = phases ? await js(PHASES_READ) : null;
      await js("window.__bench.chunks = []; return true");
      results.get(kind).push({ endToEnd, direct, bytes: state.bytes });
      console.log(`round ${round + 1}, ${kind}: end to end ${endToEnd.toFixed(0)} ms, direct ${direct.toFixed(0)} ms, ${state.bytes} bytes, ratio ${(direct / endToEnd).toFixed(2)}`);
      if (phases) {
        console.log(`  tab:    ${phaseText(tabPhases, endToEnd)}`);
        console.log(`  direct: parse ${ms(directPhases.parse)}, render ${ms(directPhases.render)}, rest ${ms(direct - directPhases.parse - directPhases.render)}`);
      }
    }
  }
  const rate = (ms) => (SIZE / 1048576 / (ms / 1000)).toFixed(1);
  const ratios = [];
  for (const kind of KINDS) {
    const best = (key) => Math.min(...results.get(kind).map((r) => r[key]));
    console.log(`${kind}: cat through the SSH tab ${rate(best("endToEnd"))} MiB/s; the same bytes written straight into the terminal ${rate(best("direct"))} MiB/s`);
    const each = results.get(kind).map((r) => r.direct / r.endToEnd).sort((a, b) => a - b);
    ratios.push(`${kind} ${(best("direct") / best("endToEnd")).toFixed(2)} (median of rounds ${each[Math.floor(each.length / 2)].toFixed(2)})`);
  }
  console.log(`ratios SSH tab / raw xterm.js: ${ratios.join(", ")} (best of ${rounds}; aim at least 0.9)`);
} finally {
  await win.close();
  await sshd.stop();
  rmSync(dir, { recursive: true, force: true });
}

// End-to-end output throughput of an SSH tab in the real window: `cat` of a
// 64 MiB file on the sshd fixture until the terminal has written all of it
// (the xterm.js write callback), against the simplest web terminal on the
// same engine (bench/web_terminal_reference.mjs: xterm.js alone in a bare
// WebKitGTK window, fed by OpenSSH's client from the same server through a
// streamed HTTP response, with xterm.js's watermark flow control). The three
// files of bench/output_files.mjs take turns, the tab and the reference
// alternating: plain log lines, coloured lines (escape codes most of the
// bytes) and full-screen redraws at the terminal's own size. Prints both
// rates and their ratio for each file, the median of the rounds (aim: at
// least 1.0). Needs the test build.
//   node bench/terminal_throughput.mjs [rounds=5]   QARN_BUILD_DIR=build by default,
//   QARN_BENCH_MIB=64 each file's size, QARN_BENCH_PHASES=1 also prints where
//   the tab page's thread spent each run (see PHASES in terminal_page.mjs),
//   QARN_BENCH_HIGHLIGHT=0 turns the tab's highlighter off (the reference
//   never highlights, so this compares the path from the server alone)
import { chmodSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startSshd } from "../tests/webdriver/sshd.mjs";
import { catInTab, openBenchWindow, openShellTab } from "./terminal_page.mjs";
import { KINDS, writeFile } from "./output_files.mjs";
import { ssh, startReference } from "./web_terminal_reference.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const rounds = Number(process.argv[2] ?? 5);
const SIZE = Number(process.env.QARN_BENCH_MIB ?? 64) * 1024 * 1024;
const phases = process.env.QARN_BENCH_PHASES === "1";
const ms = (value) => `${value.toFixed(0)} ms`;
// The rest: everything else on the page's thread (collection, style, layout, paint, timers) and idle time.
const phaseText = (p, total) =>
  `dispatch ${ms(p.dispatch)} (highlight ${ms(p.highlight)}), parse ${ms(p.parse)}, render ${ms(p.render)} (${p.frames} frames, ${p.slices} slices), starved ${ms(p.starved)} (ran dry ${p.dry} times), ` +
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

  const reference = await startReference({ buildDir, cols: size.cols, rows: size.rows });
  try {
    const results = new Map(KINDS.map((kind) => [kind, []]));
    let marks = 0;
    const runTab = (file) => catInTab(win, textarea, file, marks++, { phases });
    for (let round = 0; round < rounds; round += 1) {
      for (const { kind, file } of files) {
        // Who goes first alternates, so neither always meets a warmer machine.
        const tabFirst = (round + KINDS.indexOf(kind)) % 2 === 0;
        const tab = tabFirst ? await runTab(file) : null;
        const ref = await reference.run(ssh(sshd, file));
        const tabRun = tab ?? await runTab(file);
        results.get(kind).push({ tab: tabRun.ms, ref: ref.ms });
        console.log(`round ${round + 1}, ${kind}: SSH tab ${tabRun.ms.toFixed(0)} ms (${tabRun.bytes} bytes), reference ${ref.ms.toFixed(0)} ms (${ref.bytes} bytes, ${ref.frames} frames, ${ref.slices} slices, ${ref.chunks} reads), ratio ${(ref.ms / tabRun.ms).toFixed(2)}`);
        if (phases) console.log(`  tab: ${phaseText(tabRun.phases, tabRun.ms)}`);
      }
    }
    const rate = (ms) => (SIZE / 1048576 / (ms / 1000)).toFixed(1);
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const ratios = [];
    for (const kind of KINDS) {
      const runs = results.get(kind);
      const tab = median(runs.map((r) => r.tab)), ref = median(runs.map((r) => r.ref));
      const ratio = median(runs.map((r) => r.ref / r.tab));
      console.log(`${kind}: cat through the SSH tab ${rate(tab)} MiB/s; through the reference web terminal ${rate(ref)} MiB/s (medians)`);
      ratios.push(`${kind} ${ratio.toFixed(2)}`);
    }
    console.log(`ratios SSH tab / reference web terminal, median of ${rounds} rounds: ${ratios.join(", ")} (aim at least 1.0)`);
  } finally {
    await reference.close();
  }
} finally {
  await win.close();
  await sshd.stop();
  rmSync(dir, { recursive: true, force: true });
}

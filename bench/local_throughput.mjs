// End-to-end output throughput of a local shell tab in the real window:
// `cat` of a 64 MiB text file in bash on the pseudo-terminal until the
// terminal has written all of it (the xterm.js write callback), against the
// simplest web terminal on the same engine (bench/web_terminal_reference.mjs)
// fed by `cat` of the same file on a pseudo-terminal of its own, the two
// alternating. Prints both rates and their ratio, the median of the rounds
// (aim: at least 1.0). Needs the test build.
//   node bench/local_throughput.mjs [rounds=5]   QARN_BUILD_DIR=build by default,
//   QARN_BENCH_MIB=64 the file's size, QARN_BENCH_NO_HL=1 the highlighter off
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openWindow, until } from "../tests/webdriver/harness.mjs";
import { writeFile } from "./output_files.mjs";
import { catInTab } from "./terminal_page.mjs";
import { local, startReference } from "./web_terminal_reference.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const rounds = Number(process.argv[2] ?? 5);
const SIZE = Number(process.env.QARN_BENCH_MIB ?? 64) * 1024 * 1024;
const SLOW = 60000;

const dir = mkdtempSync(join(tmpdir(), "qarn-bench-cat-"));
const file = join(dir, "output.txt");
writeFile(file, "plain", SIZE);
const home = mkdtempSync(join(tmpdir(), "qarn-bench-"));
mkdirSync(join(home, "com.qarnvale.app"), { mode: 0o700 });
const win = await openWindow({
  binary, args: ["--automation"],
  env: { XDG_DATA_HOME: home, SHELL: "/bin/bash", DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qarn-bench-bus" },
});
const js = (body, ...args) => win.wd.execute(body, ...args);
try {
  await win.wd.setTimeouts({ script: 600000 });
  await until("the local button", async () => {
    try {
      return await js("return !document.getElementById('splash') && !document.getElementById('local-split').hidden");
    } catch {
      return false;
    }
  }, SLOW);
  // QARN_BENCH_NO_HL=1: the highlighter off, to tell its share from the transport's.
  if (process.env.QARN_BENCH_NO_HL) await js("localStorage.setItem('qarn.terminal.highlight', '0'); return true");
  await win.wd.click(await win.wd.find("#btn-local"));
  const screen = () => js("return document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.bufferLines()");
  await until("the shell prompt", async () => (await screen()).some((row) => /[$#]\s*$/.test(row)), SLOW);
  const textarea = await win.wd.find(".view:not([hidden]) .xterm-helper-textarea");

  const size = await js("const t = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.term; return { cols: t.cols, rows: t.rows }");
  const reference = await startReference({ buildDir, cols: size.cols, rows: size.rows });
  try {
    const runTab = (round) => catInTab(win, textarea, file, round);
    const results = [];
    for (let round = 0; round < rounds; round += 1) {
      const tabFirst = round % 2 === 0;
      const tab = tabFirst ? await runTab(round) : null;
      const ref = await reference.run(local(file));
      const tabRun = tab ?? await runTab(round);
      results.push({ tab: tabRun.ms, ref: ref.ms });
      console.log(`round ${round + 1}: local tab ${tabRun.ms.toFixed(0)} ms (${tabRun.bytes} bytes), reference ${ref.ms.toFixed(0)} ms (${ref.bytes} bytes), ratio ${(ref.ms / tabRun.ms).toFixed(2)}`);
    }
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const rate = (ms) => (SIZE / 1048576 / (ms / 1000)).toFixed(1);
    console.log(`cat of ${SIZE / 1048576} MiB ${size.cols}x${size.rows}: through the local shell tab ${rate(median(results.map((r) => r.tab)))} MiB/s; through the reference web terminal ${rate(median(results.map((r) => r.ref)))} MiB/s (medians)`);
    console.log(`ratio local tab / reference web terminal, median of ${rounds} rounds: ${median(results.map((r) => r.ref / r.tab)).toFixed(2)} (aim at least 1.0)`);
  } finally {
    await reference.close();
  }
} finally {
  await win.close();
  rmSync(dir, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}

// End-to-end output throughput of a local shell tab in the real window:
// `cat` of a 64 MiB text file in bash on the pseudo-terminal until the
// terminal has written all of it (the xterm.js write callback), against the
// same bytes, as the shell delivered them, written straight into the same
// terminal from memory. Prints both rates and their ratio (aim: at least
// 0.9). Needs the test build.
//   node bench/local_throughput.mjs [rounds]   QARN_BUILD_DIR=build by default,
//   QARN_BENCH_MIB=64 the file's size, QARN_BENCH_NO_HL=1 the highlighter off
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openWindow, until } from "../tests/webdriver/harness.mjs";
import { writeFile } from "./output_files.mjs";
import { DIRECT, INSTRUMENT } from "./terminal_page.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const rounds = Number(process.argv[2] ?? 2);
const SIZE = Number(process.env.QARN_BENCH_MIB ?? 64) * 1024 * 1024;
const ENTER = "\uE007";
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

  const results = [];
  for (let round = 0; round < rounds; round += 1) {
    const mark = `BENCH-END-${round}`;
    await js(INSTRUMENT, mark);
    await win.wd.sendKeys(textarea, `cat ${file}; printf '%s-%s\\n' BENCH-END ${round}${ENTER}`);
    const state = await until("the whole output", () => js("const s = window.__bench; return s.end === null ? null : { start: s.start, end: s.end, bytes: s.bytes }"), 600000);
    const endToEnd = state.end - state.start;
    const direct = (await win.wd.evaluate(DIRECT)).value;
    await js("window.__bench.chunks = []; return true");
    results.push({ endToEnd, direct, bytes: state.bytes });
    console.log(`round ${round + 1}: end to end ${endToEnd.toFixed(0)} ms, direct ${direct.toFixed(0)} ms, ${state.bytes} bytes`);
  }
  const best = (key) => Math.min(...results.map((r) => r[key]));
  const rate = (ms) => (SIZE / 1048576 / (ms / 1000)).toFixed(1);
  console.log(`cat of ${SIZE / 1048576} MiB through the local shell tab: ${rate(best("endToEnd"))} MiB/s; the same bytes written straight into the terminal: ${rate(best("direct"))} MiB/s`);
  console.log(`ratio ${(best("direct") / best("endToEnd")).toFixed(2)} (best of ${rounds}; aim at least 0.9)`);
} finally {
  await win.close();
  rmSync(dir, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}

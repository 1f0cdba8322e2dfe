// The floor under bench/flood.mjs (a): how much the web process grows when
// xterm.js alone writes a flood's worth of output, with no session, no
// channel and no highlighter on the way. An SSH tab of the real window is
// opened (for its terminal), then lines of base64 text made in the page are
// written straight into its terminal, at most 4 MiB waiting at once, as the
// tab keeps it. Prints the peak PSS growth of the web process over the writes
// and their rate. Needs the test build.
//   node bench/flood_reference.mjs   QARN_BUILD_DIR=build by default,
//   QARN_REFERENCE_MIB=600 how much is written, QARN_REFERENCE_SCROLLBACK=n
//   the terminal's scrollback for the run (the tab's own setting otherwise)
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { startSshd } from "../tests/webdriver/sshd.mjs";
import { openBenchWindow, openShellTab } from "./terminal_page.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const TOTAL_MIB = Number(process.env.QARN_REFERENCE_MIB ?? 600);
const SCROLLBACK = process.env.QARN_REFERENCE_SCROLLBACK;
const MiB = 1024 * 1024;

function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function pss(pid) {
  const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
  return m ? Number(m[1]) * 1024 : 0;
}

// Page side: 16 chunks of 256 KiB of base64 lines (76 characters and a line
// feed), written over and over until `total` bytes went in; answers the time.
const WRITE = `
  const term = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.term;
  const [total, scrollback] = arguments;
  if (scrollback !== null) term.options.scrollback = scrollback;
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const chunks = [];
  for (let c = 0; c < 16; c++) {
    const a = new Uint8Array(256 * 1024);
    for (let i = 0; i < a.length; i++) a[i] = i % 77 === 76 ? 10 : alphabet.charCodeAt((Math.random() * 64) | 0);
    chunks.push(a);
  }
  const count = Math.ceil(total / chunks[0].length);
  const start = performance.now();
  return await new Promise((done) => {
    let next = 0;
    let parsing = 0;
    const feed = () => {
      while (next < count && parsing < 4 * 1024 * 1024) {
        const chunk = chunks[next++ % chunks.length];
        parsing += chunk.length;
        term.write(chunk, () => {
          parsing -= chunk.length;
          if (next === count && parsing === 0) done(performance.now() - start);
          else feed();
        });
      }
    };
    feed();
  });`;

const sshd = await startSshd(buildDir);
const win = await openBenchWindow(binary, sshd, "reference");
try {
  await openShellTab(win, sshd);
  const program = childrenOf(win.driverPid)[0];
  const web = childrenOf(program).find((pid) => readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWeb"));
  await new Promise((r) => setTimeout(r, 2000));
  const before = pss(web);
  let peak = before;
  const sampler = setInterval(() => {
    peak = Math.max(peak, pss(web));
  }, 250);
  const ms = (await win.wd.evaluate(WRITE, TOTAL_MIB * MiB, SCROLLBACK === undefined ? null : Number(SCROLLBACK))).value;
  clearInterval(sampler);
  peak = Math.max(peak, pss(web));
  const scrollback = SCROLLBACK === undefined ? "the tab's scrollback" : `scrollback ${SCROLLBACK}`;
  console.log(`xterm.js alone, ${TOTAL_MIB} MiB of base64 lines from memory (${scrollback}): ${(TOTAL_MIB / (ms / 1000)).toFixed(1)} MiB/s; web process PSS ${(before / MiB).toFixed(1)} MiB before, peak growth ${((peak - before) / MiB).toFixed(1)} MiB`);
} finally {
  await win.close();
  await sshd.stop();
}

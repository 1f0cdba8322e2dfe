// The session log under a flood in an SSH tab of the real window, against the
// sshd fixture (needs the test build). The same flood,
// `head -c N /dev/urandom | base64 -w 200`, runs with logging off and with
// logging on, each in a fresh window, side by side in alternating rounds:
//   - the peak PSS of the web process during the flood, above its figure
//     before it (aim: the run with logging within 64 MiB of the run without);
//   - the command's time, from Enter to the terminal having written the
//     line printed after the flood;
//   - with logging on, the time from that moment to the log file holding
//     that line (aim: within 1 s), and whether the log holds the whole
//     output in order (the flood is also written to a file on the server
//     side with tee, and the log must hold that file's text whole).
//   node bench/session_log.mjs   QARN_BUILD_DIR=build by default;
//   QARN_LOG_FLOOD_BYTES=150000000 the random bytes of the flood;
//   QARN_LOG_ROUNDS=1 the rounds (each: one run without logging, one with)
import { chmodSync, closeSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startSshd } from "../tests/webdriver/sshd.mjs";
import { until } from "../tests/webdriver/harness.mjs";
import { openBenchWindow, openShellTab, WATCH } from "./terminal_page.mjs";
import { programProcesses, pss } from "./processes.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const BYTES = Number(process.env.QARN_LOG_FLOOD_BYTES ?? 150_000_000);
const ROUNDS = Number(process.env.QARN_LOG_ROUNDS ?? 1);
const ENTER = "\uE007";
const MARK = "FLOOD-LOG-2END";
const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** The web process of the window (its command name is cut to 15 characters). */
function webProcess(driverPid) {
  for (const pid of programProcesses(driverPid)) {
    try {
      if (readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProc")) return pid;
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

/** The last `n` bytes of a file as text ("" when it is not there). */
function tailOf(path, n) {
  let fd;
  try {
    fd = openSync(path, "r");
    const size = statSync(path).size;
    const buf = Buffer.alloc(Math.min(n, size));
    readSync(fd, buf, 0, buf.length, size - buf.length);
    return buf.toString("latin1");
  } catch {
    return "";
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

/**
 * One run in a fresh window: the flood with logging `on` (into its own
 * folder). Answers the web process's PSS growth, the command's time and,
 * with logging, the log's lag behind the terminal and its size.
 */
async function run(sshd, on) {
  const folder = mkdtempSync(join(tmpdir(), "qarn-bench-logs-"));
  // The server's account writes the copy of the flood here.
  chmodSync(folder, 0o777);
  const copy = join(folder, "flood.txt");
  const win = await openBenchWindow(binary, sshd, "flood");
  const js = (body, ...args) => win.wd.execute(body, ...args);
  try {
    await openShellTab(win, sshd, {
      beforeConnect: () => js(`localStorage.setItem('qarn.log.enabled', arguments[0]); localStorage.setItem('qarn.log.folder', arguments[1]); return true`, on ? "1" : "0", folder),
    });
    const textarea = await win.wd.find(".view:not([hidden]) .xterm-helper-textarea");
    await sleep(2000);
    const web = webProcess(win.driverPid);
    if (web === null) throw new Error("no web process");
    const before = pss([web]);
    let peak = before;
    await js(WATCH, MARK, "\r", "__logBench", true, true);
    await win.wd.sendKeys(textarea, `head -c ${BYTES} /dev/urandom | base64 -w 200 | tee ${copy}; echo FLOOD-LOG-$((1+1))END${ENTER}`);
    const logFile = () => {
      const names = readdirSync(folder).filter((n) => n.endsWith(".log"));
      return names.length === 1 ? join(folder, names[0]) : null;
    };
    let end = null;
    let logged = null;
    const deadline = Date.now() + 30 * 60 * 1000;
    let sampled = 0;
    while ((end === null || (on && logged === null)) && Date.now() < deadline) {
      if (Date.now() - sampled >= 250) {
        sampled = Date.now();
        peak = Math.max(peak, pss([web]));
      }
      if (end === null) {
        const s = await js("return window.__logBench");
        if (s.end !== null) end = s;
      }
      if (on && logged === null) {
        const path = logFile();
        if (path && tailOf(path, 4096).includes(MARK)) logged = { at: Date.now(), size: statSync(path).size, path };
      }
      await sleep(5);
    }
    if (end === null || (on && logged === null)) throw new Error("the flood did not end");
    let whole = null;
    if (on) {
      await sleep(500);
      whole = readFileSync(logged.path).indexOf(readFileSync(copy)) >= 0;
    }
    return {
      growth: peak - before,
      seconds: (end.end - end.start) / 1000,
      lag: on ? logged.at - end.end : null,
      size: on ? logged.size : null,
      whole,
    };
  } finally {
    await win.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

const sshd = await startSshd(buildDir);
const off = [];
const on = [];
try {
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const logging of round % 2 === 0 ? [false, true] : [true, false]) {
      const r = await run(sshd, logging);
      (logging ? on : off).push(r);
      console.log(`round ${round + 1}, logging ${logging ? "on " : "off"}: command ${r.seconds.toFixed(1)} s, web process PSS growth ${(r.growth / MiB).toFixed(1)} MiB` +
        (logging ? `, log complete ${r.lag} ms after the output's end, ${r.size} bytes, ${r.whole ? "holding the whole output in order" : "NOT holding the whole output"}` : ""));
    }
  }
} finally {
  await sshd.stop();
}

const base64 = Math.ceil(BYTES / 3) * 4;
const text = base64 + Math.ceil(base64 / 200);
const m = (f) => median(f.map((r) => r.growth)) / MiB;
const secs = (f) => median(f.map((r) => r.seconds));
console.log(`flood of ${BYTES} random bytes as base64 (${(text / 1e6).toFixed(1)} MB of text), median of ${ROUNDS}:`);
console.log(`  web process PSS growth: logging off ${m(off).toFixed(1)} MiB, on ${m(on).toFixed(1)} MiB; difference ${(m(on) - m(off)).toFixed(1)} MiB (aim: at most 64 MiB)`);
console.log(`  command time: logging off ${secs(off).toFixed(1)} s, on ${secs(on).toFixed(1)} s; ratio ${(secs(on) / secs(off)).toFixed(2)}`);
console.log(`  log complete after the output's end: ${median(on.map((r) => r.lag))} ms (aim: at most 1000 ms); ` +
            `whole output in order in ${on.filter((r) => r.whole).length} of ${on.length} logs`);

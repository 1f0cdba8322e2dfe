// Idle CPU with many SSH tabs, and the visible tab's echo while the others
// print, in the real window on the sshd fixture:
//   - the reference page first: one xterm.js terminal (the program's options,
//     blinking cursor, focused) in the bare WebKitGTK window of
//     bench/web_terminal_reference.mjs, nothing else happening;
//   - the test build with 1 SSH tab, then with 30 (the first one visible and
//     focused, every shell at its prompt, the host monitor sampling in each);
//   - then a line-a-second printer in the background of every tab, and
//     letters typed one at a time into the visible tab: key to the echo
//     written, p50 and p99.
// CPU is what the program and every process below it (web process, network
// process) spent over the same span, from /proc, as a share of one core.
// Aim: idle CPU with 30 tabs at most the reference page's.
//   node bench/scale.mjs idle     QARN_SCALE_IDLE_SECS=60 the span measured,
//   QARN_SCALE_TABS=30 the larger count, QARN_SCALE_KEYS=120 letters typed
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startSshd } from "../../tests/webdriver/sshd.mjs";
import { openWindow, pageShown, until } from "../../tests/webdriver/harness.mjs";
import { programProcesses } from "../processes.mjs";
import { startReference } from "../web_terminal_reference.mjs";

const SECS = Number(process.env.QARN_SCALE_IDLE_SECS ?? 60);
const MANY = Number(process.env.QARN_SCALE_TABS ?? 30);
const KEYS = Number(process.env.QARN_SCALE_KEYS ?? 120);
const TICK = 100; // clock ticks a second (USER_HZ)
const SLOW = 60000;

/** CPU seconds spent so far by each process of `pids`, by name. */
function cpuByName(pids) {
  const each = new Map();
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      each.set(name, (each.get(name) ?? 0) + (Number(f[11]) + Number(f[12])) / TICK);
    } catch {
      // gone meanwhile
    }
  }
  return each;
}

/** Share of a core that the processes below `driverPid` spend over `secs` (and by process name). */
export async function idleCpu(driverPid, secs) {
  const pids = programProcesses(driverPid);
  const before = cpuByName(pids);
  const from = performance.now();
  await new Promise((r) => setTimeout(r, secs * 1000));
  const after = cpuByName(pids);
  const wall = (performance.now() - from) / 1000;
  const names = new Map();
  let total = 0;
  for (const [name, t] of after) {
    const used = (t - (before.get(name) ?? 0)) / wall;
    names.set(name, (names.get(name) ?? 0) + used);
    total += used;
  }
  return { total, names };
}

const namesText = (names) => [...names].sort((a, b) => b[1] - a[1]).map(([n, v]) => `${n} ${v.toFixed(3)}`).join(", ");

/** A data folder whose tree holds `count` password connections to `sshd`. */
export function tree(sshd, count) {
  const home = mkdtempSync(join(tmpdir(), "qarn-scale-idle-"));
  mkdirSync(join(home, "com.qarnvale.app"), { mode: 0o700 });
  const connections = Array.from({ length: count }, (_, i) => ({
    id: `7${String(i).padStart(7, "0")}-1111-4111-8111-111111111111`, folderId: null, name: `host-${String(i + 1).padStart(2, "0")}`,
    protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" },
  }));
  writeFileSync(join(home, "com.qarnvale.app/connections.json"), JSON.stringify({ folders: [], connections }));
  return { home, connections };
}

// Page side: every terminal tab's view, in the order of the tab strip.
const VIEWS = "[...document.querySelectorAll('.terminal-host')].map((h) => h.qarnTerminal)";

/** Opens the tree's connections `from` up to `to` (exclusive), each in a tab, and waits for every shell prompt. */
export async function openTabs(win, { connections, password }, from, to) {
  const js = (body, ...args) => win.wd.execute(body, ...args);
  for (let i = from; i < to; i++) {
    await js("document.getElementById('tree-panel').hidden && document.querySelector('input[name=\"side-tab\"][value=\"tree\"]').click(); return true");
    await win.wd.click(await win.wd.find(`#tree .node[data-id="${connections[i].id}"]`));
    await win.wd.click(await win.wd.find("#btn-connect"));
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await win.wd.sendKeys(await win.wd.find("#secret-input"), `${password}\uE007`);
    // Its prompt before the next: the first session's connect brings the files view forward.
    await until(`the prompt in tab ${i + 1}`, () => js(`const v = ${VIEWS}[arguments[0]]; return !!v && v.bufferLines().some((row) => /\\$\\s*$/.test(row))`, i), SLOW);
  }
}

/** Shows the first tab and focuses its terminal (its cursor blinks); answers whether it has the focus. */
export async function showFirst(win) {
  await win.wd.execute("document.querySelector('#tabs .tab').click(); return true");
  await until("the first tab shown", () => win.wd.execute("return document.querySelector('.view:not([hidden]) .terminal-host') === document.querySelector('.terminal-host')"));
  return win.wd.execute("const v = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal; v.focus(); return document.activeElement === v.term.textarea");
}

/**
 * Starts a printer of one line a second in the background of every tab (digits
 * only, so a typed letter's echo is told from it), then types KEYS letters
 * one at a time into the visible tab: key to the echo written (the terminal's
 * parse callback of the output that holds it). Answers the latencies in ms.
 */
async function echoWhilePrinting(win) {
  await win.wd.execute(`${VIEWS}.forEach((v) => v.term.input("clear; (n=0; while :; do n=$((n+1)); echo $n; sleep 1; done) &\\r", true)); return true`);
  await new Promise((r) => setTimeout(r, 3000)); // every printer runs
  const result = await win.wd.evaluate(`
    const [count] = a;
    const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
    const original = view.output.bind(view);
    let waiting = null;
    view.output = (bytes, written) => {
      original(bytes, written);
      if (waiting && bytes.includes(waiting.code)) {
        const w = waiting;
        waiting = null;
        view.flushed(() => w.done(performance.now()));
      }
    };
    const key = (letter) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no echo of " + letter + " within 60 s")), 60000);
      const from = performance.now();
      waiting = { code: letter.charCodeAt(0), done: (at) => { clearTimeout(timer); resolve(at - from); } };
      view.term.input(letter, true);
    });
    const times = [];
    try {
      for (let i = 0; i < count; i++) {
        if (i > 0 && i % 40 === 0) { view.term.input("\\x15", true); await new Promise((r) => setTimeout(r, 50)); }
        times.push(await key(String.fromCharCode(97 + (i % 26))));
        await new Promise((r) => setTimeout(r, 20 + (i % 11) * 7));
      }
    } finally {
      view.output = original;
      view.term.input("\\x15", true);
    }
    return times;`, KEYS);
  if (result.error) throw new Error(result.error);
  return result.value;
}

const pick = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * q))];

export async function run({ buildDir, log }) {
  const rows = [];
  const sshd = await startSshd(buildDir);
  const { home, connections } = tree(sshd, MANY);
  let reference = null;
  let win = null;
  try {
    reference = await startReference({ buildDir, cols: 118, rows: 35 });
    const refFocused = await reference.focus();
    const ref = await idleCpu(reference.driverPid, SECS);
    log(`idle: reference page ${ref.total.toFixed(3)} of a core (${namesText(ref.names)}), terminal focused: ${refFocused}`);
    await reference.close();
    reference = null;
    rows.push({ label: "idle CPU, reference page (blinking cursor)", value: ref.total, unit: "core" });

    win = await openWindow({
      binary: join(buildDir, "app/qarn-app-testing"), args: ["--automation"],
      env: { XDG_DATA_HOME: home, DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qarn-bench-bus" },
    });
    await win.wd.setTimeouts({ script: 600000 });
    await pageShown(win, { timeoutMs: SLOW });
    for (const [from, to] of [[0, 1], [1, MANY]]) {
      await openTabs(win, { connections, password: sshd.password }, from, to);
      const focused = await showFirst(win);
      await new Promise((r) => setTimeout(r, 5000)); // the opening's own work is over, the monitors sample
      const idle = await idleCpu(win.driverPid, SECS);
      log(`idle: ${to} SSH tab(s) ${idle.total.toFixed(3)} of a core (${namesText(idle.names)}), terminal focused: ${focused}`);
      const aim = to === MANY ? { aim: "<= 1.0", met: idle.total <= ref.total } : {};
      rows.push({ label: `idle CPU, ${to} SSH tab${to === 1 ? "" : "s"}`, value: idle.total, unit: "core", ratio: idle.total / ref.total, ...aim });
    }
    const times = await echoWhilePrinting(win);
    rows.push({ label: `echo p50, ${MANY} tabs printing`, value: pick(times, 0.5), unit: "ms" });
    rows.push({ label: `echo p99, ${MANY} tabs printing`, value: pick(times, 0.99), unit: "ms" });
    log(`idle: echo over ${times.length} keys, the slowest ${Math.max(...times).toFixed(1)} ms`);
  } finally {
    await reference?.close();
    await win?.close();
    await sshd.stop();
    rmSync(home, { recursive: true, force: true });
  }
  return rows;
}

// Starts what a window test needs: a private Xvfb display and a
// WebKitWebDriver on a free loopback port, with bounded waits on both.
//
// Each child runs in a process group of its own: the driver's also holds the
// application it starts and that one's helper processes. Stopping a child
// ends its whole group (SIGTERM, then SIGKILL) and waits until the child has
// exited and the group is empty, both bounded; a start that fails stops what
// it had started before it throws. The children do not keep Node running:
// a test file that ends, or is interrupted, kills whatever is left of them,
// so a failure is reported and the file exits.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";
import { WebDriver } from "./client.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// `promise`, or a rejection naming `what` after timeoutMs.
function bounded(what, promise, timeoutMs) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Listens on 127.0.0.1:`port` (0: any) and closes again; the port it had, or 0.
function listenAndRelease(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once("error", () => resolve(0));
    server.listen(port, "127.0.0.1", () => {
      const got = server.address().port;
      server.close(() => resolve(got));
    });
  });
}

// The first port of the kernel's ephemeral range, or 0 when it can't be read.
function ephemeralLow() {
  try {
    return Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 0;
  } catch {
    return 0;
  }
}

// A port handed to another program can be taken before it listens. Below
// the ephemeral range the kernel hands out no port by itself (connections'
// own ports, listeners on port 0), so only another test's pick can collide,
// and those are spread at random.
async function freePort() {
  const first = 20000;
  const low = ephemeralLow();
  if (low > first + 1000) {
    for (let attempt = 0; attempt < 64; attempt++) {
      const port = first + Math.floor(Math.random() * (low - first));
      if (await listenAndRelease(port)) return port;
    }
  }
  const port = await listenAndRelease(0);
  if (!port) throw new Error("no free loopback port");
  return port;
}

// Process groups started here and not yet seen empty.
const groups = new Set();

// Sends `signal` to the group; false once no process is left in it.
function signalGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal);
    return true;
  } catch {
    return false; // ESRCH
  }
}

// Whether a live process other than the leader is in the group (from /proc).
function othersInGroup(pgid) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === pgid) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const [state, , group] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(group) === pgid && state !== "Z") return true;
    } catch {
      // the process ended while we looked
    }
  }
  return false;
}

function killAll() {
  for (const pgid of groups) signalGroup(pgid, "SIGKILL");
  groups.clear();
}
process.once("exit", killAll);
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => {
    killAll();
    process.kill(process.pid, signal); // the listener is gone: the default action ends the process
  });
}

// Spawns `command` as the leader of a new process group. Answers the child
// and stop(), which is idempotent and resolves once the child has exited
// and the group is empty (or the bounds have passed).
function spawnGroup(command, args, options) {
  const child = spawn(command, args, { ...options, detached: true });
  child.once("error", () => {}); // not started: pid stays undefined
  if (child.pid !== undefined) groups.add(child.pid);
  child.unref();
  for (const stream of child.stdio) stream?.unref?.();
  const gone = () => child.exitCode !== null || child.signalCode !== null || child.pid === undefined;
  // The same rule as settle(): a zombie left in the group does not count.
  const ended = () => gone() && !othersInGroup(child.pid);
  let stopping;
  const stop = () =>
    (stopping ??= (async () => {
      if (child.pid === undefined) return;
      for (const [signal, graceMs] of [["SIGTERM", 5000], ["SIGKILL", 5000]]) {
        if (ended()) break;
        signalGroup(child.pid, signal);
        await until(`${command} to end`, ended, graceMs).catch(() => {});
      }
      groups.delete(child.pid);
    })());
  // Waits (bounded) for the leader's children to end by themselves.
  const settle = (timeoutMs) =>
    child.pid === undefined ? Promise.resolve() : until("the group to settle", () => !othersInGroup(child.pid), timeoutMs).catch(() => {});
  return { child, stop, settle };
}

// Xvfb picks a free display itself and writes its number to fd 3 once it
// accepts connections. Clients reach it on the abstract socket; the socket
// file in /tmp/.X11-unix is not waited for: another Xvfb that ends while
// this one takes over its number unlinks the file after this one made it.
// -noreset: a test may run one program after another on one display, and a
// server that resets when its last client leaves can refuse the next one.
export async function startDisplay() {
  const { child: xvfb, stop } = spawnGroup("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1600x1000x24"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let text = "";
  let log = "";
  xvfb.stdio[3].on("data", (d) => (text += d));
  xvfb.stderr.on("data", (d) => (log = (log + d).slice(-4000)));
  try {
    const number = await until("Xvfb", () => {
      if (xvfb.exitCode !== null || xvfb.pid === undefined) throw new Error("Xvfb exited: " + log);
      return /^\d+\n/.test(text) ? text.trim() : null;
    }, 30000);
    return { display: `:${number}`, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`.
// A free port is only free when it is picked, so another test file's
// driver can pick the same one at the same moment; the loser exits
// ("Unable to listen"), but until it has, its /status probe is answered by
// the winner. Asking who owns the listener tells the two apart.
function listensOn(pid, port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  let inode = null;
  try {
    for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[1] === local && f[3] === "0A") inode = f[9];
    }
    if (!inode) return false;
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        if (readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`) return true;
      } catch {
        // the descriptor was closed while we looked
      }
    }
  } catch {
    // the process is gone
  }
  return false;
}

// Starts WebKitWebDriver on a free loopback port; a port lost to another
// listener is given up for a new one (a few tries).
export async function startDriver({ display, env = {} }) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const { child: driver, stop, settle } = spawnGroup("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      stdio: ["ignore", "inherit", "inherit"],
      env: { ...process.env, ...env, DISPLAY: display },
    });
    const url = `http://127.0.0.1:${port}`;
    try {
      await until("WebKitWebDriver", async () => {
        if (driver.exitCode !== null || driver.signalCode !== null || driver.pid === undefined) throw new Error("WebKitWebDriver exited");
        if (!listensOn(driver.pid, port)) return false;
        try {
          const res = await fetch(`${url}/status`);
          return res.ok;
        } catch {
          return false;
        }
      }, 30000);
    } catch (e) {
      await stop();
      if (attempt < 5 && driver.pid !== undefined && e.message === "WebKitWebDriver exited") continue;
      throw e;
    }
    return { url, pid: driver.pid, stop, settle };
  }
}

// A display, a driver and one session that started `binary` with `args`.
// env reaches the binary (the driver passes its environment on).
export async function openWindow({ binary, args = [], env = {} }) {
  const x = await startDisplay();
  let driver;
  try {
    driver = await startDriver({ display: x.display, env });
    const wd = await bounded("the session", WebDriver.newSession(driver.url, { binary, args }), 60000);
    return {
      wd,
      display: x.display,
      driverPid: driver.pid, // the application runs as its child
      async close() {
        await bounded("the session's end", wd.deleteSession(), 15000).catch(() => {});
        // The program's helpers may still be writing (local storage): let
        // them end by themselves before the group is stopped.
        await driver.settle(15000);
        await driver.stop();
        await x.stop();
      },
    };
  } catch (e) {
    await driver?.stop();
    await x.stop();
    throw e;
  }
}

/**
 * Waits for the program's main window behind the splash: the splash gone and
 * `ready` (a script expression, default: the tree's first row) true. A page
 * that is still loading, or was replaced meanwhile, counts as not yet there.
 */
export function pageShown(win, { ready = "!!document.querySelector('#tree .node-name')", timeoutMs = 15000 } = {}) {
  return until("the page", async () => {
    try {
      return await win.wd.execute(`return !document.getElementById('splash') && (${ready})`);
    } catch {
      return false;
    }
  }, timeoutMs);
}

export { freePort, until };

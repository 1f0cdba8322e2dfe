// Memory of a program started by WebKitWebDriver and of the processes below
// it (its web process and network process), read from /proc.
import { readdirSync, readFileSync } from "node:fs";

// The program (the driver's child) and every process below it: the web
// process, the network process.
export function programProcesses(driverPid) {
  const parent = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const below = (p) => {
    for (let q = parent.get(p); q; q = parent.get(q)) if (q === driverPid) return true;
    return false;
  };
  return [...parent.keys()].filter(below);
}

// Proportional set size of the processes, in bytes (`field` "Pss_Anon": of
// their own memory only, which other programs sharing the libraries do not
// move).
export function pss(pids, field = "Pss") {
  let kib = 0;
  for (const pid of pids) {
    try {
      const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (m) kib += Number(m[1]);
    } catch {
      // gone meanwhile
    }
  }
  return kib * 1024;
}

// Anonymous PSS by process name (the program, its web process, its network process).
export function byProcess(pids) {
  const each = new Map();
  for (const pid of pids) {
    try {
      const name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      each.set(name, (each.get(name) ?? 0) + pss([pid], "Pss_Anon"));
    } catch {
      // gone meanwhile
    }
  }
  return each;
}


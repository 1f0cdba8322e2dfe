// Start-up of the program with its window: the time from process start to
// the main window showing the tree (process start to navigation start, plus
// navigation start to the first render of the tree, measured by the page),
// and the idle memory of the program and its web process (PSS summed over
// both, from /proc/<pid>/smaps_rollup). Needs the test build (automation).
//   node bench/ui_startup.mjs [runs]      QARN_BUILD_DIR=build by default
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openWindow, until } from "../tests/webdriver/harness.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const runs = Number(process.argv[2] ?? 5);

function tree(count) {
  const folders = Array.from({ length: 10 }, (_, i) => ({ id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, parentId: null, name: `Folder ${i}` }));
  const connections = Array.from({ length: count }, (_, i) => ({
    id: `10000000-0000-4000-8000-${String(i).padStart(12, "0")}`, folderId: folders[i % 10].id, name: `host-${i}`,
    protocol: "ssh", host: `10.0.${i >> 8}.${i & 255}`, port: 22, username: "ops",
  }));
  return { folders, connections };
}

function dataFolder() {
  const home = mkdtempSync(join(tmpdir(), "qarn-bench-"));
  mkdirSync(join(home, "com.qarnvale.app"), { mode: 0o700 });
  writeFileSync(join(home, "com.qarnvale.app/connections.json"), JSON.stringify(tree(200)));
  return home;
}

const stat = (pid) => {
  const text = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
  return { ppid: Number(fields[1]), start: Number(fields[19]) };
};
const children = (ppid) =>
  readdirSync("/proc").filter((d) => /^\d+$/.test(d)).filter((pid) => {
    try { return stat(pid).ppid === ppid; } catch { return false; }
  }).map(Number);
const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
const pssKb = (pid) => Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
const bootMs = Number(/^btime (\d+)/m.exec(readFileSync("/proc/stat", "utf8"))[1]) * 1000;
const TICK_MS = 10; // USER_HZ is 100 on Linux

// Our driver (a child of this process) started the program.
function appProcess() {
  for (const driver of children(process.pid).filter((pid) => comm(pid) === "WebKitWebDriver")) {
    const app = children(driver).find((pid) => comm(pid).startsWith("qarn-app"));
    if (app) return app;
  }
  throw new Error("the program's process was not found");
}

const results = [];
for (let run = 0; run < runs; run += 1) {
  const win = await openWindow({
    binary, args: ["--automation"],
    // No session bus: the vault's probe of the secret store fails at once.
    env: { XDG_DATA_HOME: dataFolder(), DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qarn-bench-bus" },
  });
  try {
    const page = await until("the start sequence", async () => {
      try {
        return await win.wd.execute(`const t = window.__qarnTimings;
          return t && !document.getElementById("splash") ? { origin: performance.timeOrigin, tree: t.treeShown } : null`);
      } catch { return null; }
    }, 30000);
    if (page.tree === null) throw new Error("the first tree_list failed: this build's back end does not list the tree yet");
    const app = appProcess();
    const startMs = bootMs + stat(app).start * TICK_MS;
    await new Promise((r) => setTimeout(r, 3000)); // idle
    const web = children(app).filter((pid) => comm(pid).startsWith("WebKitWebProces"));
    const pss = [app, ...web].reduce((sum, pid) => sum + pssKb(pid), 0);
    results.push({ toNavigation: page.origin - startMs, toTree: page.tree, pssMb: pss / 1024 });
  } finally {
    await win.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const total = median(results.map((r) => r.toNavigation + r.toTree));
console.log(`start to tree shown: ${total.toFixed(0)} ms (median of ${runs}; process start to navigation ${median(results.map((r) => r.toNavigation)).toFixed(0)} ms, navigation to tree ${median(results.map((r) => r.toTree)).toFixed(0)} ms; aim < 1000 ms)`);
console.log(`idle memory, program + web process PSS: ${median(results.map((r) => r.pssMb)).toFixed(1)} MB (aim < 150 MB)`);

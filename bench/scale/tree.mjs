// The connection tree in the real window at 100, 10,000 and 50,000
// connections (one folder per ~18 connections, nested up to three deep),
// each size in a fresh program on its own display, one after another in one
// run. Per size: process start to the tree shown; a filter key to its rows
// painted (median of the keys of "db-7" typed one by one, and the clear);
// all folders opened at once to painted; one folder closed and opened again
// by keyboard with everything open; PSS of the program and its web and
// network processes with everything open (and its anonymous part); a
// rename in the editor from Save to the renamed row painted; a folder of
// ~20 rows deleted from the Delete key to the rows gone (medians of 5
// renames and 3 deletes; the editor's opening before each rename is timed
// too); and the file write alone (a delete of an id that names nothing:
// the store rewrites the file and answers an empty change).
// Every figure has its ratio to the 100 case. Aims: every tree action at
// 50,000 within 2x its time at 100 (rename and delete counted from their
// command's answer: the command's round trip is the store's change and its
// file write, shown whole and by itself beside them), PSS with all open at
// 50,000 within 64 MiB of that at 100, held for the whole and for its
// anonymous part (the shared part moves with other WebKit programs on the
// machine). Aims are held by the largest size against the first.
// Timings are taken in the page (performance.now, two animation frames for
// "painted"), so the driver's round trips are not in them.
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { openWindow, until } from "../../tests/webdriver/harness.mjs";
import { byProcess, programProcesses, pss } from "../processes.mjs";
import { dataFolder, dialogScript, noBus } from "../../ui/tests/window/app.mjs";
import { bigTree, connectionId, leafFolders } from "../../ui/tests/window/big-tree.mjs";

// QARN_SCALE_TREE_SIZES=100,2000 runs other sizes (the first is the base).
const SIZES = (process.env.QARN_SCALE_TREE_SIZES ?? "100,10000,50000").split(",").map(Number);
// Folders deleted (a leaf folder of ~20 rows each), connections renamed.
const ROUNDS = 3;
const RENAMES = 5;
const KEY = { left: "ArrowLeft", right: "ArrowRight", f2: "F2", del: "Delete" };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// In-page helpers: a promise for "painted" (the frame after the one that
// drew the change), a wait on a condition checked once a frame, a key.
const HELPERS = `
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const waitFor = async (fn, ms = 120000) => {
    const end = performance.now() + ms;
    while (!fn()) {
      if (performance.now() > end) throw new Error("timed out in the page");
      await new Promise((r) => requestAnimationFrame(r));
    }
  };
  const tree = document.getElementById("tree");
  const key = (k) => tree.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  const row = (id) => tree.querySelector('.node[data-id="' + id + '"]');
  // The round trip of the last tree command: the back end's share of a step, its file write.
  const qarn = window.webkit.messageHandlers.qarn;
  if (window.benchQarn !== qarn) {
    const post = qarn.postMessage.bind(qarn);
    qarn.postMessage = async (text) => {
      const t0 = performance.now();
      try {
        return await post(text);
      } finally {
        if (text.startsWith("tree_")) window.benchCommandMs = performance.now() - t0;
      }
    };
    // Kept, so that the handler's object (and this wrapper on it) is never collected and made anew.
    window.benchQarn = qarn;
  }
`;

const startMs = (pid) => {
  const bootMs = Number(/^btime (\d+)/m.exec(readFileSync("/proc/stat", "utf8"))[1]) * 1000;
  const text = readFileSync(`/proc/${pid}/stat`, "utf8");
  return bootMs + Number(text.slice(text.lastIndexOf(")") + 2).split(" ")[19]) * 10;
};

async function measure(buildDir, count, log) {
  const tree = bigTree(count);
  const home = dataFolder(tree);
  const dialogs = dialogScript();
  const win = await openWindow({
    binary: join(buildDir, "app/qarn-app-testing"),
    args: ["--automation"],
    env: { ...noBus, XDG_DATA_HOME: home, QARN_TEST_DIALOGS: dialogs.file, XDG_CACHE_HOME: join(home, "cache") },
  });
  const page = async (body, ...args) => {
    const r = await win.wd.evaluate(HELPERS + body, ...args);
    if (r?.error !== undefined) throw new Error(`tree ${count}: the page failed: ${r.error}`);
    return r.value;
  };
  const out = {};
  try {
    await win.wd.setTimeouts({ script: 300000 });
    const shown = await until("the tree", async () => {
      try {
        return await win.wd.execute(`const t = window.__qarnTimings; return t && t.treeShown !== null && !document.getElementById("splash") ? performance.timeOrigin + t.treeShown : null`);
      } catch {
        return null;
      }
    }, 300000);
    const pids = programProcesses(win.driverPid);
    const app = pids.find((pid) => readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("qarn-app"));
    out.start = shown - startMs(app);
    log(`tree ${count}: shown after ${out.start.toFixed(0)} ms`);

    out.filter = median(await page(`
      const field = document.getElementById("tree-filter");
      const times = [];
      for (const text of ["d", "db", "db-", "db-7", "", "w", "we", "web", ""]) {
        const t0 = performance.now();
        field.value = text;
        field.dispatchEvent(new Event("input", { bubbles: true }));
        await painted();
        times.push(performance.now() - t0);
      }
      return times;`));

    // Every folder opened at once (and closed again between the rounds).
    const folderIds = tree.folders.map((f) => f.id);
    out.openAll = median(await page(`
      const times = [];
      for (let round = 0; round < 3; round++) {
        tree.qarnTree.setOpen(arguments[0], false);
        await painted();
        const t0 = performance.now();
        tree.qarnTree.setOpen(arguments[0], true);
        await painted();
        times.push(performance.now() - t0);
      }
      return times;`, folderIds));

    // A folder in view, closed and opened again by keyboard.
    out.toggle = median(await page(`
      tree.querySelector(".node.folder").click();
      await painted();
      const times = [];
      for (let round = 0; round < 3; round++) {
        for (const k of ["${KEY.left}", "${KEY.right}"]) {
          const t0 = performance.now();
          key(k);
          await painted();
          times.push(performance.now() - t0);
        }
      }
      return times;`));

    await sleep(3000);
    out.pss = pss(programProcesses(win.driverPid)) / 1048576;
    out.pssAnon = pss(programProcesses(win.driverPid), "Pss_Anon") / 1048576;
    const each = [...byProcess(programProcesses(win.driverPid))].map(([name, bytes]) => `${name} ${(bytes / 1048576).toFixed(0)}`);
    log(`tree ${count}: anonymous MiB by process: ${each.join(", ")}`);

    // Connections outside the folders deleted below, renamed in the editor.
    const leaves = leafFolders(tree, ROUNDS);
    const spared = new Set(leaves.flatMap((l) => l.connections));
    const targets = tree.connections.filter((c) => !spared.has(c.id) && c.folderId !== null).slice(0, RENAMES).map((c) => c.id);
    const renamed = await page(`
      const done = [];
      for (const id of arguments[0]) {
        tree.qarnTree.select(id);
        await painted();
        const opened = performance.now();
        key("${KEY.f2}");
        await waitFor(() => document.getElementById("conn-dialog")?.open);
        await painted();
        const editor = performance.now() - opened;
        const name = document.querySelector("#conn-form [name=name]");
        name.value = "renamed " + name.value;
        const t0 = performance.now();
        document.getElementById("conn-save").click();
        await waitFor(() => !document.getElementById("conn-dialog").open && row(id)?.querySelector(".node-name").textContent === name.value);
        await painted();
        done.push({ ms: performance.now() - t0, command: window.benchCommandMs, editor, name: name.value, id });
      }
      return done;`, targets);
    out.editor = median(renamed.map((r) => r.editor));
    out.rename = median(renamed.map((r) => r.ms));
    out.renamePage = median(renamed.map((r) => r.ms - r.command));

    const deletes = [];
    for (const leaf of leaves) {
      dialogs.answer(true);
      deletes.push(await page(`
        tree.qarnTree.select(arguments[0]);
        await painted();
        const t0 = performance.now();
        key("${KEY.del}");
        await waitFor(() => !row(arguments[0]));
        await painted();
        return { ms: performance.now() - t0, command: window.benchCommandMs };`, leaf.folder.id));
    }
    out.delete = median(deletes.map((d) => d.ms));
    out.deletePage = median(deletes.map((d) => d.ms - d.command));
    out.deleteRows = leaves.map((l) => l.connections.length).join("/");

    // The file write: a delete of an id that names nothing, answered as a
    // change (the page's revision is behind afterwards: this comes last).
    out.write = median(await page(`
      const post = async (text) => (await window.webkit.messageHandlers.qarn.postMessage(text)).slice(1);
      const times = [];
      for (let round = 0; round < 5; round++) {
        const since = JSON.parse(await post("tree_list\\n{}")).revision;
        const t0 = performance.now();
        await post("tree_delete\\n" + JSON.stringify({ id: arguments[0], since }));
        times.push(performance.now() - t0);
      }
      return times;`, connectionId(count + 1)));
    log(`tree ${count}: ${JSON.stringify(out)}`);

    const stored = JSON.parse(readFileSync(join(home, "com.qarnvale.app", "connections.json"), "utf8"));
    const gone = new Set(leaves.flatMap((l) => l.connections));
    const byId = new Map(stored.connections.map((c) => [c.id, c]));
    const kept = stored.connections.length === count - gone.size && tree.connections.every((c) => gone.has(c.id) || byId.has(c.id)) &&
      renamed.every((r) => byId.get(r.id)?.name === r.name);
    if (!kept) throw new Error(`tree ${count}: connections.json holds ${stored.connections.length} of ${count} - ${gone.size} records, or lost a rename`);
    return out;
  } finally {
    await win.close();
    rmSync(home, { recursive: true, force: true });
  }
}

export async function run({ buildDir, log }) {
  const results = new Map();
  for (const count of SIZES) results.set(count, await measure(buildDir, count, log));
  const small = results.get(SIZES[0]);
  const rows = [];
  // [key, label, unit, aim]: "x2" within twice the first size's figure,
  // "+64" within 64 MiB of it.
  const figures = [
    ["start", "start to tree shown", "ms", "x2"],
    ["filter", "a filter key to rows painted (median)", "ms", "x2"],
    ["openAll", "open all folders to painted", "ms", "x2"],
    ["toggle", "a folder toggled by key, all open", "ms", "x2"],
    ["editor", "the editor opened by F2 to painted", "ms", "x2"],
    ["rename", "rename: Save to the row shown", "ms"],
    ["renamePage", "  of that after the save command's answer", "ms", "x2"],
    ["delete", "delete a folder of ~20 rows", "ms"],
    ["deletePage", "  of that after the delete command's answer", "ms", "x2"],
    ["write", "the file write alone (empty delete)", "ms"],
    ["pss", "PSS with all open", "MiB", "+64"],
    ["pssAnon", "  of that anonymous (the program's own data)", "MiB", "+64"],
  ];
  for (const count of SIZES) {
    const r = results.get(count);
    for (const [key, label, unit, aim] of figures) {
      const row = { label: `${count.toLocaleString("en")}: ${label}`, value: r[key], unit, ratio: r[key] / small[key] };
      if (count === SIZES.at(-1) && aim === "x2") {
        row.aim = "<= 2x the first size's";
        row.met = r[key] <= 2 * small[key];
      } else if (count === SIZES.at(-1) && aim === "+64") {
        row.aim = `within 64 MiB of the first size's (+${(r[key] - small[key]).toFixed(0)})`;
        row.met = r[key] - small[key] <= 64;
      }
      rows.push(row);
    }
  }
  return rows;
}

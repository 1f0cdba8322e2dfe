// The files panel at 1,000, 10,000 and 100,000 files in the real window,
// side by side with OpenSSH's `sftp -b` listing the same folder (`ls -l`)
// on the same sshd, alternating the two; and the memory of the window over
// 8 refreshes of a folder. The panel's time runs from Enter in its path
// field to the first frame painted after the listing's status shows; the
// tab's session is open already, while `sftp -b` logs in first: its row
// for an empty folder gives that share.
// The memory is the anonymous part of PSS of the program and its web and
// network processes: the part of shared libraries in PSS moves with any
// other program that maps them (other WebKit programs starting and ending).
// Aims: 100,000 files shown within 1.5x `sftp -b`; that memory after the
// 8th refresh within 10 % of that after the first.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { startSshd } from "../../tests/webdriver/sshd.mjs";
import { until } from "../../tests/webdriver/harness.mjs";
import { programProcesses, pss } from "../processes.mjs";
import { openBenchWindow, openShellTab } from "../terminal_page.mjs";

const SIZES = (process.env.QARN_BENCH_FILES ?? "1000,10000,100000").split(",").map(Number);
const ROUNDS = Number(process.env.QARN_BENCH_ROUNDS ?? 3);
const REFRESHES = 8;
const REFRESH_SIZES = [1000, 10000];
const SLOW = 600000;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const name = (i) => `file-${String(i).padStart(6, "0")}.txt`;

// A folder of `count` files of many sizes (sparse: they take no disk) and
// one sub-folder, owned by the server's user.
function folder(root, count, user) {
  const dir = join(root, `n${count}`);
  mkdirSync(dir);
  mkdirSync(join(dir, "sub"));
  for (let i = 0; i < count; i++) {
    writeFileSync(join(dir, name(i)), "");
    truncateSync(join(dir, name(i)), (i * 7919) % (64 << 20));
  }
  execFileSync("chown", ["-R", user, dir]);
  chmodSync(dir, 0o755);
  return dir;
}

// `sftp -b` listing `dir` long (as the panel shows sizes and times), its
// output read and dropped: milliseconds from start to exit.
function sftpList(sshd, key, dir) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn("sftp", [
      "-q", "-b", "-", "-i", key, "-P", String(sshd.port),
      "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
      `${sshd.user}@127.0.0.1`,
    ], { stdio: ["pipe", "pipe", "pipe"] });
    let lines = 0;
    let err = "";
    child.stdout.on("data", (d) => { for (const b of d) if (b === 10) lines++; });
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("exit", (code) => {
      if (code === 0) resolve({ ms: performance.now() - started, lines });
      else reject(new Error(`sftp -b exited with ${code}: ${err}`));
    });
    child.stdin.end(`ls -l ${dir}\n`);
  });
}

// Page side: types `path` into the panel's path field with Enter, and
// answers the time to the first frame after the status reads `status`.
const LIST = `
  const [path, status, done] = arguments;
  const field = document.getElementById('files-path');
  const line = document.getElementById('files-status');
  const started = performance.now();
  field.value = path;
  field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  const look = () => {
    if (line.textContent === status && document.querySelector('#files-list .files-row')) requestAnimationFrame(() => done(performance.now() - started));
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);`;

export async function run({ buildDir, log }) {
  const rows = [];
  const sshd = await startSshd(buildDir);
  const root = mkdtempSync(join(tmpdir(), "qarn-scale-files-"));
  chmodSync(root, 0o755);
  let win;
  try {
    const key = join(root, "key");
    execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", key]);
    await sshd.authorize(execFileSync("cat", [`${key}.pub`], { encoding: "utf8" }).trim());
    const empty = folder(root, 0, sshd.user);
    const dirs = new Map(SIZES.map((n) => [n, folder(root, n, sshd.user)]));
    for (const n of REFRESH_SIZES) if (!dirs.has(n)) dirs.set(n, folder(root, n, sshd.user));
    log(`files: folders of ${[...dirs.keys()].join(", ")} files made`);

    win = await openBenchWindow(join(buildDir, "app/qarn-app-testing"), sshd, "scale");
    await openShellTab(win, sshd);
    const js = (body, ...args) => win.wd.execute(body, ...args);
    await until("the files panel", async () => (await js("return document.getElementById('files-path').value")).startsWith("/"), SLOW);
    const status = (n) => `1 folder · ${n} files`;
    const panelList = (dir, n) => win.wd.executeAsync(LIST, dir, status(n));

    const login = [];
    for (let r = 0; r < ROUNDS; r++) login.push((await sftpList(sshd, key, empty)).ms);
    rows.push({ label: "sftp -b: log in and list an empty folder", value: median(login), unit: "ms" });
    for (const n of SIZES) {
      const ours = [];
      const peer = [];
      for (let r = 0; r < ROUNDS; r++) {
        const listed = await sftpList(sshd, key, dirs.get(n));
        if (listed.lines < n) throw new Error(`sftp -b listed ${listed.lines} lines of ${n}`);
        peer.push(listed.ms);
        await panelList(empty, 0); // a folder with no files between rounds
        ours.push(await panelList(dirs.get(n), n));
        log(`files: ${n}: panel ${ours.at(-1).toFixed(0)} ms, sftp -b ${peer.at(-1).toFixed(0)} ms (load ${loadavg()[0].toFixed(1)})`);
      }
      const ratio = median(ours) / median(peer);
      rows.push({ label: `sftp -b ls -l, ${n} files`, value: median(peer), unit: "ms" });
      rows.push({
        label: `panel shows ${n} files`, value: median(ours), unit: "ms", ratio,
        ...(n === 100000 ? { aim: "<= 1.5", met: ratio <= 1.5 } : {}),
      });
    }

    for (const n of REFRESH_SIZES) {
      await panelList(dirs.get(n), n);
      const sizes = [];
      for (let r = 0; r < REFRESHES; r++) {
        // Refresh, as the toolbar's button does, waiting for the listing to be drawn.
        await win.wd.executeAsync(`const done = arguments[arguments.length - 1];
          const line = document.getElementById('files-status');
          document.getElementById('files-refresh').click();
          const look = () => line.textContent === arguments[0] ? requestAnimationFrame(() => done(true)) : requestAnimationFrame(look);
          requestAnimationFrame(look);`, status(n));
        // The collector's own pace: a listing's garbage may still wait for it.
        await new Promise((r) => setTimeout(r, 2000));
        sizes.push(pss(programProcesses(win.driverPid), "Pss_Anon") / 2 ** 20);
      }
      const growth = sizes.at(-1) / sizes[0];
      log(`files: anonymous PSS over ${REFRESHES} refreshes of ${n}: ${sizes.map((s) => s.toFixed(0)).join(" ")} MiB (all PSS ${(pss(programProcesses(win.driverPid)) / 2 ** 20).toFixed(0)} MiB)`);
      rows.push({ label: `anon PSS after refresh 1 of ${n} files`, value: sizes[0], unit: "MiB" });
      rows.push({ label: `anon PSS after refresh ${REFRESHES} of ${n} files`, value: sizes.at(-1), unit: "MiB", ratio: growth, aim: "<= 1.10", met: growth <= 1.1 });
    }
  } finally {
    await win?.close();
    await sshd.stop();
    rmSync(root, { recursive: true, force: true });
  }
  return rows;
}

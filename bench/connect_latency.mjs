// From the user's last action to the first shell prompt painted, ours in the
// real window beside OpenSSH's `ssh` on a pseudo-terminal, on the same sshd
// fixture, in one run: password and key logins, direct and through a jump
// host (the same server again). Ours: from Enter in the secret prompt
// (the password, or the empty passphrase of the key) to the terminal's
// first frame that shows the prompt, in a window started for the run (its
// first tab); the page also notes when the secret went out (ssh_secret for
// a password, which the session asks for once it has connected and
// trusted the host key, as OpenSSH asks; ssh_open for a key's passphrase,
// asked before the open), when ssh_open answered (logged in, shell asked
// for) and when the first output came. OpenSSH's: from the Return after
// its password prompt (password) or from its start (key) to the prompt in
// its output. The password rows also show OpenSSH from its start (its
// prompt answered at once). Both sides know the host key beforehand
// (nothing is trusted and written during the run). Each figure is the
// median of rounds whose first side alternates; the ratio is ours /
// OpenSSH (aim: at most 1.1). The secret is typed a while after its prompt
// shows (as a person takes to type one).
//   node bench/connect_latency.mjs [rounds=5] [typing ms=1000]   QARN_BUILD_DIR=build by default
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openWindow, pageShown, until } from "../tests/webdriver/harness.mjs";
import { startSshd } from "../tests/webdriver/sshd.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const rounds = Number(process.argv[2] ?? 5);
const TYPING_MS = Number(process.argv[3] ?? 1000);
const PROMPT = /\$\s*$/;
const LIMIT_MS = 30000;

const KINDS = [
  { name: "password, direct", auth: "password", jump: false },
  { name: "key, direct", auth: "key", jump: false },
  { name: "password, 1 jump host", auth: "password", jump: true },
  { name: "key, 1 jump host", auth: "key", jump: true },
];

const ID = { jump: "42222222-2222-4222-8222-222222222222", target: "41111111-1111-4111-8111-111111111111" };

/** The host key's line for each client: ours ("<type> SHA256:<base64>") and OpenSSH's known_hosts line. */
function hostKeys(sshd) {
  const pub = readFileSync(join(sshd.dir, "host_key.pub"), "utf8").trim().split(/\s+/);
  const fingerprint = execFileSync("ssh-keygen", ["-lf", join(sshd.dir, "host_key.pub")], { encoding: "utf8" }).split(/\s+/)[1];
  return { ours: `${pub[0]} ${fingerprint}`, openssh: `[127.0.0.1]:${sshd.port} ${pub[0]} ${pub[1]}` };
}

/** A data folder whose tree holds the kind's connection (and its jump host), with the host key trusted. */
function dataFolder(sshd, kind, key, known) {
  const home = mkdtempSync(join(tmpdir(), "qarn-bench-"));
  mkdirSync(join(home, "com.qarnvale.app"), { mode: 0o700 });
  const auth = kind.auth === "key" ? { kind: "key", path: key } : { kind: "password" };
  const base = { folderId: null, protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, tunnels: [] };
  const connections = [{ ...base, id: ID.target, name: "target", sshAuth: auth, jumpHostId: kind.jump ? ID.jump : null }];
  if (kind.jump) connections.push({ ...base, id: ID.jump, name: "jump", sshAuth: { kind: "key", path: key }, jumpHostId: null });
  writeFileSync(join(home, "com.qarnvale.app/connections.json"), JSON.stringify({ folders: [], connections }));
  writeFileSync(join(home, "com.qarnvale.app/known_hosts.json"), JSON.stringify({ [`127.0.0.1:${sshd.port}`]: known }));
  return home;
}

// Page side, before the action: the clock starts at Enter in the secret
// prompt; the new terminal's first frame with the prompt on a row stops it.
const INSTRUMENT = `
  const T = window.__latency = { start: null, sent: null, reply: null, output: null, painted: null };
  document.addEventListener("keydown", (e) => { if (e.key === "Enter" && e.target.id === "secret-input" && T.start === null) T.start = performance.now(); }, true);
  const handler = window.webkit.messageHandlers.qarn;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    const name = text.slice(0, text.indexOf("\\n"));
    if (T.start !== null && T.sent === null && (name === "ssh_open" || name === "ssh_secret")) T.sent = performance.now();
    const reply = post(text);
    if (name === "ssh_open") reply.then(() => { T.reply = performance.now(); }, () => {});
    return reply;
  };
  const dispatch = window.__qarnChannelDispatch;
  window.__qarnChannelDispatch = (id, data) => { if (T.output === null && typeof data !== "string" && data[0] === 0) T.output = performance.now(); return dispatch(id, data); };
  const watch = new MutationObserver(() => {
    const host = document.querySelector(".view:not([hidden]) .terminal-host");
    if (!host?.qarnTerminal || host.__latency) return;
    host.__latency = true;
    watch.disconnect();
    const view = host.qarnTerminal;
    view.term.onRender(() => { if (T.painted === null && view.bufferLines().some((row) => ${PROMPT}.test(row))) T.painted = performance.now(); });
  });
  watch.observe(document.body, { childList: true, subtree: true });
`;

async function ours(sshd, kind, key, known) {
  const home = dataFolder(sshd, kind, key, known);
  const win = await openWindow({
    binary, args: ["--automation"],
    env: { XDG_DATA_HOME: home, DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qarn-bench-bus" },
  });
  try {
    const js = (body) => win.wd.execute(body);
    await pageShown(win, { timeoutMs: LIMIT_MS });
    await js(INSTRUMENT);
    await until("the target in the tree", () => js(`const n = [...document.querySelectorAll('#tree .node-name')].find((e) => e.textContent === 'target'); n?.click(); return !!n`));
    await win.wd.click(await win.wd.find("#btn-connect"));
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await new Promise((done) => setTimeout(done, TYPING_MS));
    await win.wd.sendKeys(await win.wd.find("#secret-input"), `${kind.auth === "password" ? sshd.password : ""}\uE007`);
    const t = await until("the prompt painted", () => js("const t = window.__latency; return t.painted !== null ? t : null"), LIMIT_MS);
    return { total: t.painted - t.start, toSent: t.sent - t.start, toReply: t.reply - t.sent, toOutput: t.output - t.reply, toPaint: t.painted - t.output };
  } finally {
    await win.close();
    rmSync(home, { recursive: true, force: true });
  }
}

/** OpenSSH's client on a pseudo-terminal of script(1). */
function openssh(sshd, kind, dir) {
  const args = ["-F", join(dir, "ssh_config"), "-p", String(sshd.port)];
  if (kind.jump) args.push("-J", "bastion");
  if (kind.auth === "password") args.push("-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no");
  else args.push("-i", join(dir, "id_ed25519"), "-o", "PreferredAuthentications=publickey");
  args.push(`${sshd.user}@127.0.0.1`);
  return new Promise((resolveRun, reject) => {
    const started = performance.now();
    let t0 = started;
    const child = spawn("script", ["-qfec", `ssh ${args.join(" ")}`, "/dev/null"], { stdio: ["pipe", "pipe", "pipe"], detached: true });
    let out = "";
    let asked = kind.auth !== "password";
    const timer = setTimeout(() => finish(new Error(`ssh gave no prompt: ${JSON.stringify(out.slice(-300))}`)), LIMIT_MS);
    const finish = (result) => {
      clearTimeout(timer);
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // gone already
      }
      if (result instanceof Error) reject(result);
      else resolveRun(result);
    };
    child.stdout.on("data", (data) => {
      out += data.toString("latin1");
      if (!asked && /password: ?$/i.test(out)) {
        asked = true;
        out = "";
        t0 = performance.now();
        child.stdin.write(`${sshd.password}\r`);
      } else if (asked && PROMPT.test(out.replace(/\x1b\[[0-9;?]*[a-zA-Z]|\x1b\][^\x07]*\x07/g, ""))) {
        const now = performance.now();
        finish({ fromReturn: now - t0, whole: now - started });
      }
    });
    child.on("error", finish);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const sshd = await startSshd(buildDir);
const dir = mkdtempSync(join(tmpdir(), "qarn-bench-ssh-"));
try {
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", join(dir, "id_ed25519")]);
  await sshd.authorize(readFileSync(join(dir, "id_ed25519.pub"), "utf8").trim());
  const keys = hostKeys(sshd);
  writeFileSync(join(dir, "known_hosts"), `${keys.openssh}\n`);
  writeFileSync(join(dir, "ssh_config"), [
    // An alias for the jump host: OpenSSH refuses a jump host of the same name and port as its target.
    "Host bastion", "  HostName 127.0.0.1", `  Port ${sshd.port}`, `  User ${sshd.user}`, `  IdentityFile ${join(dir, "id_ed25519")}`,
    "  PreferredAuthentications publickey",
    "Host *", `  UserKnownHostsFile ${join(dir, "known_hosts")}`, "  StrictHostKeyChecking yes", "  LogLevel ERROR", "",
  ].join("\n"));
  const load = [];
  console.log(`First prompt, medians of ${rounds} alternating rounds (ours: Enter in the secret prompt to the prompt painted in a new window, the secret typed ${TYPING_MS} ms after its prompt showed; OpenSSH's ssh on a pty)`);
  for (const kind of KINDS) {
    const mine = [];
    const theirs = [];
    for (let round = 0; round < rounds; round += 1) {
      load.push(loadavg()[0]);
      const runOurs = async () => mine.push(await ours(sshd, kind, join(dir, "id_ed25519"), keys.ours));
      const runTheirs = async () => theirs.push(await openssh(sshd, kind, dir));
      if (round % 2 === 0) {
        await runOurs();
        await runTheirs();
      } else {
        await runTheirs();
        await runOurs();
      }
    }
    const o = median(mine.map((m) => m.total));
    const t = median(theirs.map((m) => m.fromReturn));
    const part = (field) => median(mine.map((m) => m[field])).toFixed(0);
    const ms = (value) => `${value.toFixed(0).padStart(4)} ms`;
    let line = `${kind.name.padEnd(22)} ours ${ms(o)} (to the secret sent ${part("toSent")}, to the open answered ${part("toReply")}, to the first output ${part("toOutput")}, ` +
               `to the frame ${part("toPaint")}), OpenSSH ${ms(t)}, ratio ${(o / t).toFixed(2)} (aim <= 1.1)`;
    if (kind.auth === "password") {
      const whole = median(theirs.map((m) => m.whole));
      line += `; OpenSSH from its start (connect, key exchange, prompt answered at once) ${ms(whole)}, ratio ${(o / whole).toFixed(2)}`;
    }
    console.log(line);
  }
  console.log(`load average during the rounds: ${Math.min(...load).toFixed(1)}-${Math.max(...load).toFixed(1)}`);
} finally {
  await sshd.stop();
  rmSync(dir, { recursive: true, force: true });
}

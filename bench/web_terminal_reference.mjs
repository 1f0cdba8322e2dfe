// The simplest web terminal this engine can run, as the reference of the
// terminal benchmarks: one page holding only xterm.js (the version and the
// options of the program's tabs, at the tab's size, no highlighter) in the
// bare WebKitGTK program of bench/startup/bare_webview.c, under the
// environment the program sets for WebKit. Its output comes from a real
// source through a local HTTP response that the page reads with fetch() and
// getReader(), with xterm.js's watermark flow control: it stops pulling
// while more than 2 MiB are written but not yet called back, and pulls
// again below 512 KiB.
//
// The bare flavour (`bare: true`) is the most independent one: xterm.js with
// its own defaults (font, colours, no cursor blink) and the engine's (the
// collector unset), its clock from the first bytes of output to two
// animation frames after the last write callback, as a web page measured
// by itself would be.
//
// Sources (each started before its round, so its connection or start-up is
// not counted; the clock runs from the page's request to the last write
// callback):
//   ssh(sshd, file)  OpenSSH's client: `ssh -tt` to the sshd fixture with a
//                    key of its own, `stty cols C rows R -echo; cat FILE`
//                    (sshCommand(sshd, command) for another command)
//   local(file)      `cat FILE` on a pseudo-terminal of its own (script(1))
//
// startReference({ buildDir, cols, rows, bare }) answers { run(source,
// { stopAfterMs }), driverPid, js(body, ...args), evaluate(body, ...args), focus(), close() }; run answers { ms, bytes, frames,
// slices, chunks }: the frames xterm.js drew, the tasks its parsing took
// (it gives the page's thread back between two), and the reads of the body.
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { openWindow, until } from "../tests/webdriver/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const ui = resolve(here, "../ui");
const esbuild = await import(join(ui, "node_modules/esbuild/lib/main.js"));

const PAGE_SCRIPT = `
import { Terminal } from "@xterm/xterm";
import { TERMINAL_OPTIONS } from "./src/views/terminal/options.ts";
const params = new URLSearchParams(location.search);
const bare = params.get("bare") === "1";
const size = { cols: Number(params.get("cols")), rows: Number(params.get("rows")) };
const term = new Terminal(bare ? { ...size, scrollback: 10000 } : { ...TERMINAL_OPTIONS, ...size });
term.open(document.getElementById("terminal"));
// Counted for the benchmarks' report only: the frames xterm.js drew (its row drawing).
let frames = 0;
const renderService = term._core._renderService;
const renderRows = renderService._renderRows.bind(renderService);
renderService._renderRows = (start, end) => { frames += 1; return renderRows(start, end); };
let slices = 0;
const writeBuffer = term._core._writeBuffer;
const innerWrite = writeBuffer._innerWrite.bind(writeBuffer);
writeBuffer._innerWrite = (lastTime, result) => { if (!lastTime) slices += 1; return innerWrite(lastTime, result); };
const HIGH = 2 * 1024 * 1024, LOW = 512 * 1024;
window.__referenceTerminal = term; // read by benchmarks that time its phases
window.__reference = {
  size: () => ({ cols: term.cols, rows: term.rows }),
  focus: () => { term.focus(); return document.activeElement === term.textarea; },
  async run(id) {
    if (bare) term.reset();
    else term.clear();
    await new Promise((r) => term.write("\\x1b[H\\x1b[2J", r));
    let start = bare ? null : performance.now();
    const framesBefore = frames, slicesBefore = slices;
    let chunks = 0;
    const response = await fetch("/stream?id=" + id);
    const reader = response.body.getReader();
    let pending = 0, bytes = 0, resume = null;
    for (;;) {
      if (pending > HIGH) await new Promise((r) => { resume = r; });
      const { value, done } = await reader.read();
      if (done) break;
      start ??= performance.now();
      bytes += value.length;
      chunks += 1;
      pending += value.length;
      term.write(value, () => {
        pending -= value.length;
        if (resume && pending < LOW) { const r = resume; resume = null; r(); }
      });
    }
    await new Promise((r) => term.write("", r));
    if (bare) await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { ms: performance.now() - start, bytes, frames: frames - framesBefore, slices: slices - slicesBefore, chunks };
  },
};
`;

async function buildPage() {
  const built = await esbuild.build({
    stdin: { contents: PAGE_SCRIPT, resolveDir: ui, loader: "js" },
    bundle: true, format: "iife", write: false, minify: true, target: "es2022",
  });
  const css = readFileSync(join(ui, "node_modules/@xterm/xterm/css/xterm.css"), "utf8");
  return {
    html: "<!doctype html><html><head><meta charset=utf-8><link rel=stylesheet href=/xterm.css>" +
      "<style>html,body{margin:0;background:#0b1120}#terminal{padding:4px}</style></head>" +
      "<body><div id=terminal></div><script src=/page.js></script></body></html>",
    js: built.outputFiles[0].text,
    css,
  };
}

/** A source that OpenSSH's client feeds: `command` on a terminal of the sshd fixture. */
export function sshCommand(sshd, command) {
  return { kind: "ssh", sshd, command };
}

/** `cat file` on a terminal of the sshd fixture, through OpenSSH's client. */
export function ssh(sshd, file) {
  return sshCommand(sshd, `cat '${file}'`);
}

/** A source that a local pseudo-terminal feeds: `cat file`. */
export function local(file) {
  return { kind: "local", command: `cat '${file}'` };
}

export async function startReference({ buildDir, cols, rows, bare = false }) {
  const page = await buildPage();
  const keys = mkdtempSync(join(tmpdir(), "qarn-bench-ref-"));
  const key = join(keys, "id_ed25519");
  const authorized = new Set();
  const prepared = new Map(); // id -> { child, ready }
  let nextId = 0;

  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/") return res.end(page.html);
    if (url.pathname === "/page.js") return res.writeHead(200, { "content-type": "text/javascript" }).end(page.js);
    if (url.pathname === "/xterm.css") return res.writeHead(200, { "content-type": "text/css" }).end(page.css);
    if (url.pathname !== "/stream") return res.writeHead(404).end();
    const entry = prepared.get(url.searchParams.get("id"));
    if (!entry) return res.writeHead(404).end();
    prepared.delete(url.searchParams.get("id"));
    res.writeHead(200, { "content-type": "application/octet-stream", "cache-control": "no-store" });
    entry.child.stdout.pipe(res);
    entry.child.stdin.write("\n"); // go
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}`;

  // The environment the program's prepare_environment() (app/shell/run.cpp) sets for WebKit; the bare flavour keeps the collector's defaults.
  const env = bare ? { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" } : { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1", JSC_gcMaxHeapSize: "33554432" };
  const win = await openWindow({ binary: join(buildDir, "bench/bare_webview"), args: ["--automation"], env });
  await win.wd.setTimeouts({ script: 600000 });
  await win.wd.navigate(`${origin}/?cols=${cols}&rows=${rows}&bare=${bare ? 1 : 0}`);
  await until("the reference page", async () => {
    try {
      return await win.wd.execute("return !!window.__reference");
    } catch {
      return false;
    }
  }, 60000);

  // Starts the source's child; it holds its output until a line arrives on its standard input.
  async function prepare(source) {
    const sized = `stty cols ${cols} rows ${rows} -echo; printf READY; read go; ${source.command}`;
    let child;
    if (source.kind === "ssh") {
      const { sshd } = source;
      if (!authorized.has(sshd)) {
        if (authorized.size === 0) spawnSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", key], { stdio: "ignore" });
        await sshd.authorize(readFileSync(`${key}.pub`, "utf8").trim());
        authorized.add(sshd);
      }
      child = spawn("ssh", ["-tt", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
        "-p", String(sshd.port), `${sshd.user}@127.0.0.1`, sized], { stdio: ["pipe", "pipe", "inherit"] });
    } else {
      child = spawn("script", ["-q", "-f", "-e", "-c", `sh -c "${sized.replaceAll('"', '\\"')}"`, "/dev/null"],
        { stdio: ["pipe", "pipe", "inherit"] });
    }
    // The bytes before the source's READY are its login and prompt; they are not part of the output.
    await new Promise((resolveReady, reject) => {
      let seen = "";
      const onData = (chunk) => {
        seen += chunk.toString("latin1");
        const at = seen.indexOf("READY");
        if (at < 0) return;
        child.stdout.off("data", onData);
        child.stdout.pause();
        const rest = Buffer.from(seen.slice(at + 5), "latin1");
        if (rest.length) child.stdout.unshift(rest);
        resolveReady();
      };
      child.stdout.on("data", onData);
      child.once("exit", (code) => reject(new Error(`the reference source exited (${code}) before it was ready`)));
    });
    const id = String(nextId++);
    prepared.set(id, { child });
    return { id, child };
  }

  return {
    // Runs the source to its end, or stops it after `stopAfterMs` (its output then ends there).
    async run(source, { stopAfterMs } = {}) {
      const { id, child } = await prepare(source);
      const exited = new Promise((r) => child.once("exit", r));
      const stop = stopAfterMs ? setTimeout(() => child.kill(), stopAfterMs) : null;
      const result = (await win.wd.evaluate("return await window.__reference.run(arguments[0])", id)).value;
      clearTimeout(stop);
      await exited;
      return result;
    },
    driverPid: win.driverPid, // the bare program runs as its child
    size: () => win.wd.execute("return window.__reference.size()"),
    // Runs a script in the page (window.__referenceTerminal is its terminal).
    js: (body, ...args) => win.wd.execute(body, ...args),
    // The same for an async body (await allowed; its arguments are `a`): answers { value } or { error }.
    evaluate: (body, ...args) => win.wd.evaluate(body, ...args),
    // Focuses the terminal (its cursor then blinks); answers whether it has the focus.
    focus: () => win.wd.execute("return window.__reference.focus()"),
    async close() {
      for (const { child } of prepared.values()) child.kill();
      await win.close();
      server.close();
      rmSync(keys, { recursive: true, force: true });
    },
  };
}

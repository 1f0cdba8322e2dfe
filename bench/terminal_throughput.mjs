// End-to-end output throughput of an SSH tab in the real window: `cat` of a
// 64 MiB file on the sshd fixture until the terminal has written all of it
// (the xterm.js write callback), against the simplest web terminal on the
// same engine (bench/web_terminal_reference.mjs: xterm.js alone in a bare
// WebKitGTK window, fed by OpenSSH's client from the same server through a
// streamed HTTP response, with xterm.js's watermark flow control). The three
// files of bench/output_files.mjs take turns, the tab and the reference
// alternating: plain log lines, coloured lines (escape codes most of the
// bytes) and full-screen redraws at the terminal's own size; a second,
// independent reference takes its turn as well (the bare flavour of
// bench/web_terminal_reference.mjs: xterm.js's and the engine's own
// defaults, timed as the page times itself). Prints the rates and the
// ratios to both for each file, the median and the lowest of the rounds
// (aim: at least 1.0), for each of the tab's renderers (xterm.js's DOM renderer and
// its WebGL add-on, taking turns within each round; under Xvfb WebGL is
// Mesa's software rasteriser), with the frames each drew per 64 MiB; then
// keystroke echo at the prompt, p50 and p99, for each renderer in
// alternating rounds. Needs the test build.
//   node bench/terminal_throughput.mjs [rounds=5]   QARN_BUILD_DIR=build by default,
//   QARN_BENCH_MIB=64 each file's size, QARN_BENCH_PHASES=1 also prints where
//   the tab page's thread spent each run (see PHASES in terminal_page.mjs),
//   QARN_BENCH_HIGHLIGHT=0 turns the tab's highlighter off (the reference
//   never highlights, so this compares the path from the server alone),
//   QARN_BENCH_RENDERERS=dom,webgl the renderers measured, in this order of
//   turns; a renderer's name may carry flags for its turn: "-unpaced" draws
//   every frame the terminal asks for (as before frames of a flood were
//   paced), "-plain" switches the highlighter off (it still reads the
//   sequences), "-bypass" hands the output past the highlighter, "-wide"
//   puts the back end's full marks in flight instead of the window the page
//   measures, "-other" colours with the highlighter of QARN_BENCH_HIGHLIGHTER
//   (e.g. dom,dom-unpaced,dom-plain); QARN_BENCH_HIGHLIGHTER=REV the
//   highlighter of that git revision ("work": the working tree's), put into
//   the page beside the tab's own; QARN_BENCH_ECHO=200 letters typed per
//   renderer (0: none); QARN_BENCH_SIZE=118x35 the terminal's size in cells
//   (the window is resized to fit it; by default the size it opens with)
import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startSshd } from "../tests/webdriver/sshd.mjs";
import { catInTab, echoInTab, openBenchWindow, openShellTab, sizeTerminal, useRenderer } from "./terminal_page.mjs";
import { KINDS, writeFile } from "./output_files.mjs";
import { programProcesses } from "./processes.mjs";
import { ssh, startReference } from "./web_terminal_reference.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const rounds = Number(process.argv[2] ?? 5);
const SIZE = Number(process.env.QARN_BENCH_MIB ?? 64) * 1024 * 1024;
const phases = process.env.QARN_BENCH_PHASES === "1";
const renderers = (process.env.QARN_BENCH_RENDERERS ?? "dom,webgl").split(",").filter(Boolean);
const echoes = Number(process.env.QARN_BENCH_ECHO ?? 200);
if (renderers.some((r) => r.split("-").includes("other")) && !process.env.QARN_BENCH_HIGHLIGHTER) throw new Error("an -other turn needs QARN_BENCH_HIGHLIGHTER");
const wanted = process.env.QARN_BENCH_SIZE ? /^(\d+)x(\d+)$/.exec(process.env.QARN_BENCH_SIZE) : null;
if (process.env.QARN_BENCH_SIZE && !wanted) throw new Error(`QARN_BENCH_SIZE must read COLSxROWS, not ${process.env.QARN_BENCH_SIZE}`);
const ms = (value) => `${value.toFixed(0)} ms`;
// The rest: everything else on the page's thread (collection, timers, frames without rows drawn) and idle time.
const phaseText = (p, total) =>
  `dispatch ${ms(p.dispatch)} (highlight ${ms(p.highlight)}), parse ${ms(p.parse)}, render ${ms(p.render)} (${p.frames} frames, ${p.slices} slices), paint ${ms(p.paint)}, starved ${ms(p.starved)} (ran dry ${p.dry} times), ` +
  `rest ${ms(total - p.dispatch - p.parse - p.render - p.paint - p.starved)}; ${p.messages} messages, the largest ${p.largest} bytes`;

/**
 * Puts the highlighter of git revision `rev` (or the working tree's) into the
 * page beside the tab's own: a turn flagged "other" hands the output to it.
 * Each keeps its own state; a file's output ends in the default rendition.
 */
async function otherHighlighter(rev) {
  const here = import.meta.dirname;
  const path = "ui/src/core/highlighter.ts";
  const source = rev === "work" ? readFileSync(join(here, "..", path), "utf8") : execFileSync("git", ["show", `${rev}:${path}`], { cwd: here, encoding: "utf8" });
  const esbuild = await import(join(here, "../ui/node_modules/esbuild/lib/main.js"));
  const built = await esbuild.build({ stdin: { contents: source, loader: "ts" }, bundle: true, format: "iife", globalName: "__otherHighlighter", write: false, target: "es2022" });
  await js(`${built.outputFiles[0].text};
    const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
    const own = view.highlighter;
    const other = new __otherHighlighter.OutputHighlighter(own.enabled);
    const process = own.process.bind(own);
    window.__useOther = false;
    own.process = (bytes, take) => {
      if (!window.__useOther) return process(bytes, take);
      other.enabled = own.enabled;
      return other.process(bytes, take);
    };
    return true`);
}

const sshd = await startSshd(buildDir);
const dir = mkdtempSync(join(tmpdir(), "qarn-bench-cat-"));
chmodSync(dir, 0o755);
const win = await openBenchWindow(binary, sshd, "bench");
const js = (body, ...args) => win.wd.execute(body, ...args);
try {
  await openShellTab(win, sshd);
  if (process.env.QARN_BENCH_HIGHLIGHT === "0") await js("document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.highlighter.enabled = false; return true");
  const textarea = await win.wd.find(".view:not([hidden]) .xterm-helper-textarea");
  if (process.env.QARN_BENCH_HIGHLIGHTER) await otherHighlighter(process.env.QARN_BENCH_HIGHLIGHTER);
  if (renderers.some((r) => r.split("-").includes("bypass"))) {
    await js(`const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
      const process = view.highlighter.process.bind(view.highlighter);
      window.__bypass = false;
      view.highlighter.process = (bytes, take) => (window.__bypass ? bytes : process(bytes, take));
      return true`);
  }
  if (wanted) await sizeTerminal(win, Number(wanted[1]), Number(wanted[2]));

  const size = await js("const t = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal.term; return { cols: t.cols, rows: t.rows }");
  const files = KINDS.map((kind) => {
    const file = join(dir, `${kind}.txt`);
    writeFile(file, kind, SIZE, size);
    return { kind, file };
  });
  console.log(`terminal ${size.cols}x${size.rows}, ${SIZE / 1048576} MiB a file, load average ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  // What WebGL runs on in this window (under Xvfb: Mesa's software rasteriser, llvmpipe).
  const gl = await js(`
    const gl = document.createElement("canvas").getContext("webgl2");
    if (!gl) return "no WebGL 2 context";
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    return [gl.getParameter(gl.VERSION), gl.getParameter(gl.RENDERER), info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : "(no unmasked renderer)"].join("; ");`);
  // WebKit names no GPU to the page ("Apple GPU"); the GL driver the web processes loaded says what draws.
  const drivers = new Set();
  for (const pid of programProcesses(win.driverPid)) {
    try {
      for (const line of readFileSync(`/proc/${pid}/maps`, "utf8").split("\n")) {
        const file = line.split(/\s+/)[5];
        if (file && /(_dri\.so|libgallium|libGLX_|libEGL_|libLLVM|nvidia|libvulkan)/.test(file)) drivers.add(file.slice(file.lastIndexOf("/") + 1));
      }
    } catch {
      // gone meanwhile
    }
  }
  console.log(`WebGL in the page: ${gl}; GL driver libraries in the program's processes: ${[...drivers].sort().join(", ") || "none"}`);

  // A turn's renderer and flags (see QARN_BENCH_RENDERERS).
  const useTurn = async (renderer) => {
    const [kind, ...flags] = renderer.split("-");
    const used = await useRenderer(win, kind);
    if (used !== kind) throw new Error(`the tab draws with ${used}, not ${kind}`);
    await js(`const view = document.querySelector('.view:not([hidden]) .terminal-host').qarnTerminal;
      view.tuning.pacing = arguments[0];
      view.highlighter.enabled = arguments[1];
      window.__useOther = arguments[2];
      view.tuning.window = arguments[3] ? 64 * 1024 * 1024 : null;
      window.__bypass = arguments[4];
      return true`, !flags.includes("unpaced"), !flags.includes("plain") && process.env.QARN_BENCH_HIGHLIGHT !== "0", flags.includes("other"), flags.includes("wide"), flags.includes("bypass"));
  };

  const reference = await startReference({ buildDir, cols: size.cols, rows: size.rows });
  const independent = await startReference({ buildDir, cols: size.cols, rows: size.rows, bare: true });
  try {
    const results = new Map(KINDS.map((kind) => [kind, new Map(renderers.map((r) => [r, []]))]));
    let marks = 0;
    const runTab = async (file, renderer) => {
      await useTurn(renderer);
      return catInTab(win, textarea, file, marks++, { phases });
    };
    for (let round = 0; round < rounds; round += 1) {
      for (const { kind, file } of files) {
        // The order of turns rotates, so none always meets a warmer machine.
        const turns = [...renderers, "reference", "independent"];
        const shift = (round + KINDS.indexOf(kind)) % turns.length;
        const order = [...turns.slice(shift), ...turns.slice(0, shift)];
        const runs = {};
        for (const turn of order) {
          if (turn === "reference") runs[turn] = await reference.run(ssh(sshd, file));
          else if (turn === "independent") runs[turn] = await independent.run(ssh(sshd, file));
          else runs[turn] = await runTab(file, turn);
        }
        const { reference: ref, independent: ind } = runs;
        const parts = renderers.map((r) => {
          const tab = runs[r];
          results.get(kind).get(r).push({ tab: tab.ms, ref: ref.ms, ind: ind.ms, frames: tab.frames * (64 * 1048576) / SIZE });
          return `${r} ${tab.ms.toFixed(0)} ms (${tab.bytes} bytes, ${tab.frames} frames), ratio ${(ref.ms / tab.ms).toFixed(2)} / ${(ind.ms / tab.ms).toFixed(2)}`;
        });
        const refText = (x) => `${x.ms.toFixed(0)} ms (${x.bytes} bytes, ${x.frames} frames, ${x.slices} slices, ${x.chunks} reads)`;
        console.log(`round ${round + 1}, ${kind} (load ${loadavg()[0].toFixed(1)}): SSH tab ${parts.join("; ")}; reference ${refText(ref)}; independent ${refText(ind)}`);
        if (phases) for (const r of renderers) console.log(`  tab ${r}: ${phaseText(runs[r].phases, runs[r].ms)}`);
      }
    }
    const rate = (ms) => (SIZE / 1048576 / (ms / 1000)).toFixed(1);
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    for (const r of renderers) {
      const ratios = [];
      const lowest = [];
      for (const kind of KINDS) {
        const runs = results.get(kind).get(r);
        const tab = median(runs.map((x) => x.tab)), ref = median(runs.map((x) => x.ref)), ind = median(runs.map((x) => x.ind));
        console.log(`${kind}, ${r} renderer: cat through the SSH tab ${rate(tab)} MiB/s (${median(runs.map((x) => x.frames)).toFixed(0)} frames per 64 MiB); through the reference web terminal ${rate(ref)} MiB/s, the independent one ${rate(ind)} MiB/s (medians)`);
        ratios.push(`${kind} ${median(runs.map((x) => x.ref / x.tab)).toFixed(2)} / ${median(runs.map((x) => x.ind / x.tab)).toFixed(2)}`);
        lowest.push(`${kind} ${Math.min(...runs.map((x) => x.ref / x.tab)).toFixed(2)} / ${Math.min(...runs.map((x) => x.ind / x.tab)).toFixed(2)}`);
      }
      console.log(`ratios SSH tab (${r} renderer) / reference web terminal / independent one, median of ${rounds} rounds: ${ratios.join(", ")}; lowest round: ${lowest.join(", ")} (aim at least 1.0)`);
    }
  } finally {
    await reference.close();
    await independent.close();
  }
  if (echoes > 0) {
    const times = new Map(renderers.map((r) => [r, []]));
    for (let round = 0; round < 4; round += 1) {
      for (const r of round % 2 === 0 ? renderers : [...renderers].reverse()) {
        await useTurn(r);
        times.get(r).push(...await echoInTab(win, Math.ceil(echoes / 4)));
      }
    }
    const pick = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * q))];
    for (const r of renderers) {
      const list = times.get(r);
      console.log(`echo, ${r} renderer: key to the frame after its echo p50 ${pick(list, 0.5).toFixed(1)} ms, p99 ${pick(list, 0.99).toFixed(1)} ms (${list.length} keys)`);
    }
  }
} finally {
  await win.close();
  await sshd.stop();
  rmSync(dir, { recursive: true, force: true });
}

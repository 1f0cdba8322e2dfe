// A remote desktop tab under sustained change, in the real window: the
// shadow server's screen (1024 × 768) is repainted in a new colour every
// 10 ms for a burst (8 s), then painted one last colour; the figure is the
// time from that last paint on the server's display until the screen the
// user looks at shows it, read off the X display the window is on (so
// WebKit's compositing is in it, not only the canvas). FreeRDP's own
// xfreerdp on the same server, in a display of its own, is measured the
// same way in the same run; rounds alternate, each client with a
// connection of its own (the tab is opened anew each round), and the
// figures are the medians of the rounds, with the ratio of the medians
// (aim: at most 2.0).
//
// "Shows it": at least 95 % of the screen pixels that showed the still
// desktop's grey before the burst show the last colour.
//
//   node bench/rdp_burst.mjs   QARN_BUILD_DIR=build by default;
//   QARN_RDP_ROUNDS=5 rounds; QARN_RDP_BURST_MS=8000 the burst's length;
//   QARN_RDP_DEBUG=1 also prints what the page did with the frames of each
//   of its bursts (frames, bytes, time in putImageData, the longest gap
//   between frames, when the page put the last colour on the canvas);
//   QARN_RDP_TRACE=FILE with it writes each frame the page put (epoch
//   microseconds, the frame's first pixel, ms in putImageData) to FILE
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openWindow, startDisplay, pageShown, until } from "../tests/webdriver/harness.mjs";
import { startRdp } from "../tests/webdriver/rdp.mjs";
import { watchScreen } from "../tests/webdriver/xscreen.mjs";

const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const binary = join(buildDir, "app/qarn-app-testing");
const ROUNDS = Number(process.env.QARN_RDP_ROUNDS ?? 5);
const BURST_MS = Number(process.env.QARN_RDP_BURST_MS ?? 8000);
const DEBUG = process.env.QARN_RDP_DEBUG === "1";
const GREY = 0x808080;
// The last colour of burst k: blue 0xC0, never a colour of a burst, and each round's its own.
const last = (k) => (((0x20 + 37 * k) & 0xff) << 16) | (((0xe0 - 53 * k) & 0xff) << 8) | 0xc0;
const TOL = 12;
const SLOW = 60000;

let lastPainted = 0n;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (ns) => Number(ns) / 1e6;

function dataFolder(rdp) {
  const home = mkdtempSync(join(tmpdir(), "qarn-bench-rdp-"));
  mkdirSync(join(home, "com.qarnvale.app"), { mode: 0o700 });
  const tree = {
    folders: [],
    connections: [{
      id: "44444444-4444-4444-8444-444444444444", folderId: null, name: "burst", protocol: "rdp", host: "127.0.0.1",
      port: rdp.port, username: rdp.user, sshAuth: { kind: "password" }, rdp: { width: 1024, height: 768, domain: null },
    }],
  };
  writeFileSync(join(home, "com.qarnvale.app/connections.json"), JSON.stringify(tree));
  return home;
}

// Page side, with QARN_RDP_DEBUG: what putImageData costs and how frames arrive.
const INSTRUMENT = `
  const p = CanvasRenderingContext2D.prototype;
  if (!p.__qarnTimed) {
    const put = p.putImageData;
    window.__qarnFrames = { n: 0, bytes: 0, putMs: 0, maxGap: 0, last: 0 };
    p.putImageData = function (image, ...rest) {
      const f = window.__qarnFrames, t0 = performance.now();
      if (f.last) f.maxGap = Math.max(f.maxGap, t0 - f.last);
      put.call(this, image, ...rest);
      const t1 = performance.now();
      const d = image.data, w = f.watch;
      if (w && !f.seenAt && Math.abs(d[0] - (w >> 16)) <= 12 && Math.abs(d[1] - ((w >> 8) & 255)) <= 12 && Math.abs(d[2] - (w & 255)) <= 12)
        f.seenAt = performance.timeOrigin + t1;
      (f.log ??= []).push([performance.timeOrigin + t1, d[0], d[1], d[2], t1 - t0]);
      f.n += 1; f.bytes += image.data.length; f.putMs += t1 - t0; f.last = t1;
    };
    p.__qarnTimed = true;
  }
  window.__qarnFrames = { n: 0, bytes: 0, putMs: 0, maxGap: 0, last: 0, watch: arguments[0], seenAt: 0 };`;

// One burst on the server, then the time until `screen` shows its last colour.
async function burstToScreen(rdp, screen, colour) {
  const grey = await screen.count(GREY, TOL);
  const wanted = Math.floor((grey / 16) * 0.95); // the reader samples 1 pixel in 16
  const seen = screen.wait(colour, TOL, wanted, BURST_MS + 30000);
  const painted = await rdp.burst(BURST_MS, colour);
  lastPainted = painted;
  const at = await seen;
  return at === null ? null : ms(at - painted);
}

async function ours(win, rdp, screen, colour) {
  const js = (body, ...args) => win.wd.execute(body, ...args);
  const view = ".view:not([hidden]).rdp-view";
  await win.wd.click(await win.wd.find("#tree .node-name"));
  await win.wd.click(await win.wd.find("#btn-connect"));
  await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"), SLOW);
  await win.wd.sendKeys(await win.wd.find("#secret-input"), `${rdp.password}\uE007`);
  await until("the connected status", () => js(`return document.querySelector('${view} .rdp-status')?.textContent === 'Connected'`), SLOW);
  await rdp.burst(0, GREY); // the last round left its last colour
  await until("the still desktop on the screen", async () => (await screen.count(GREY, TOL)) > 200000, SLOW);
  if (DEBUG) await js(INSTRUMENT, colour);
  const delay = await burstToScreen(rdp, screen, colour);
  if (DEBUG) {
    const f = await js("return window.__qarnFrames");
    // The page's clock is the epoch's; the server's burst answered on the monotonic one.
    const put = f.seenAt ? f.seenAt - (Date.now() - ms(process.hrtime.bigint() - lastPainted)) : NaN;
    if (process.env.QARN_RDP_TRACE) writeFileSync(process.env.QARN_RDP_TRACE, f.log.map((r) => `${Math.round(r[0] * 1000)} put ${r.slice(1, 4).map((v) => v.toString(16).padStart(2, "0")).join("")} ${r[4].toFixed(1)}`).join("\n") + "\n");
    console.log(`    page: the last colour put on the canvas ${put.toFixed(0)} ms after the server painted it`);
    console.log(`    page: ${f.n} frames, ${(f.bytes / 1e6).toFixed(0)} MB, putImageData ${(f.putMs / Math.max(1, f.n)).toFixed(1)} ms each, ` +
      `longest gap ${f.maxGap.toFixed(0)} ms`);
  }
  await win.wd.click(await win.wd.find("#tabs .tab .tab-close"));
  await until("the server to lose its client", async () => (await rdp.clients()) === 0, SLOW);
  return delay;
}

async function theirs(rdp, colour) {
  const x = await startDisplay();
  const home = mkdtempSync(join(tmpdir(), "qarn-bench-xfreerdp-"));
  const child = spawn("xfreerdp", [`/v:127.0.0.1:${rdp.port}`, `/u:${rdp.user}`, `/p:${rdp.password}`, "/cert:ignore",
    "/size:1024x768", "/bpp:32", "-decorations", "/gdi:sw"], { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, DISPLAY: x.display, HOME: home } });
  let log = "";
  child.stdout.on("data", (d) => (log = (log + d).slice(-4000)));
  child.stderr.on("data", (d) => (log = (log + d).slice(-4000)));
  let screen;
  try {
    screen = await watchScreen(buildDir, x.display);
    await until("xfreerdp's connection", async () => (await rdp.clients()) === 1, SLOW);
    await until("xfreerdp's window with the still desktop", async () => {
      await rdp.burst(0, GREY); // the last round left its last colour; painted again until a window shows it
      return (await screen.count(GREY, TOL)) > 200000;
    }, SLOW);
    return await burstToScreen(rdp, screen, colour);
  } catch (e) {
    throw new Error(`${e.message}; xfreerdp said: ${log}`);
  } finally {
    await screen?.stop();
    child.kill("SIGKILL");
    await until("xfreerdp to go", async () => (await rdp.clients()) === 0, SLOW).catch(() => {});
    await x.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

const rdp = await startRdp(buildDir, { still: true });
const win = await openWindow({
  binary, args: ["--automation"],
  env: { XDG_DATA_HOME: dataFolder(rdp), DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qarn-bench-bus" },
});
const screen = await watchScreen(buildDir, win.display);
await pageShown(win, { timeoutMs: SLOW });

console.log(`rdp burst: a new full-screen colour every 10 ms for ${BURST_MS} ms on the shadow server (1024x768), then one last colour;` +
  ` time until the screen shows it, ${ROUNDS} alternating rounds`);
const mine = [];
const ref = [];
try {
  for (let i = 0; i < ROUNDS; i++) {
    const a = await ours(win, rdp, screen, last(2 * i));
    const b = await theirs(rdp, last(2 * i + 1));
    console.log(`  round ${i + 1}: qarnview ${a === null ? "never" : `${a.toFixed(0)} ms`}, xfreerdp ${b === null ? "never" : `${b.toFixed(0)} ms`}`);
    if (a !== null) mine.push(a);
    if (b !== null) ref.push(b);
  }
} finally {
  await screen.stop();
  await win.close();
  await rdp.stop();
}
if (mine.length && ref.length) {
  const m = median(mine);
  const r = median(ref);
  console.log(`median: qarnview ${m.toFixed(0)} ms, xfreerdp ${r.toFixed(0)} ms; ratio ${(m / r).toFixed(2)} (aim <= 2.00)`);
} else {
  console.log("median: not measured (a client never showed the last colour)");
  process.exitCode = 1;
}

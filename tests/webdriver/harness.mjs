// Starts what a window test needs: a private Xvfb display and a
// WebKitWebDriver on a free loopback port, with bounded waits on both.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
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

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
}

// Xvfb picks a free display itself and writes its number to fd 3.
export async function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let text = "";
  let log = "";
  xvfb.stdio[3].on("data", (d) => (text += d));
  xvfb.stderr.on("data", (d) => (log = (log + d).slice(-4000)));
  const number = await until("Xvfb", () => {
    if (xvfb.exitCode !== null) throw new Error("Xvfb exited: " + log);
    return /^\d+\n/.test(text) ? text.trim() : null;
  });
  await until("the X socket", () => existsSync(`/tmp/.X11-unix/X${number}`));
  return { display: `:${number}`, stop: () => stopChild(xvfb) };
}

export async function startDriver({ display, env = {} }) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "inherit", "inherit"],
    env: { ...process.env, ...env, DISPLAY: display },
  });
  const url = `http://127.0.0.1:${port}`;
  await until("WebKitWebDriver", async () => {
    if (driver.exitCode !== null) throw new Error("WebKitWebDriver exited");
    try {
      const res = await fetch(`${url}/status`);
      return res.ok;
    } catch {
      return false;
    }
  });
  return { url, pid: driver.pid, stop: () => stopChild(driver) };
}

// A display, a driver and one session that started `binary` with `args`.
// env reaches the binary (the driver passes its environment on).
export async function openWindow({ binary, args = [], env = {} }) {
  const x = await startDisplay();
  let driver;
  try {
    driver = await startDriver({ display: x.display, env });
    const wd = await WebDriver.newSession(driver.url, { binary, args });
    return {
      wd,
      display: x.display,
      driverPid: driver.pid, // the application runs as its child
      async close() {
        await wd.deleteSession().catch(() => {});
        driver.stop();
        x.stop();
      },
    };
  } catch (e) {
    driver?.stop();
    x.stop();
    throw e;
  }
}

export { until };

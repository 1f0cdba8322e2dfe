// FreeRDP's shadow server for window tests: runs the test build's
// qarn-test-rdp launcher (the same fixture as the C++ suites, with a small
// X client on the server's display that records clicks and typed text) and
// talks to it over its standard input and output.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

/**
 * Starts a server on 127.0.0.1. `buildDir` is the build folder holding
 * tests/qarn-test-rdp. Answers {port, user, password, display, pointer(),
 * typed(), clicks(), clients(), recert(), window(), stop()}.
 */
export async function startRdp(buildDir, { timeoutMs = 30000 } = {}) {
  const binary = join(buildDir, "tests/qarn-test-rdp");
  if (!existsSync(binary)) throw new Error(`no RDP launcher at ${binary} (build with tests on)`);
  const child = spawn(binary, [], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on("line", (line) => (waiting.length ? waiting.shift()(line) : early.push(line)));
  const nextLine = (what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`rdp launcher: no answer to ${what}: ${stderr}`)), timeoutMs);
      const done = (line) => {
        clearTimeout(timer);
        resolve(line);
      };
      if (early.length) done(early.shift());
      else waiting.push(done);
    });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const first = await Promise.race([
    nextLine("start"),
    exited.then(() => {
      throw new Error(`rdp launcher exited: ${stderr}`);
    }),
  ]);
  const info = JSON.parse(first);
  // One question at a time: each answer is the next line.
  let queue = Promise.resolve();
  const ask = (command) => {
    const answer = queue.then(() => {
      child.stdin.write(command + "\n");
      return nextLine(command);
    });
    queue = answer.catch(() => {});
    return answer;
  };
  const numbers = async (command) => (await ask(command)).split(" ").map(Number);
  return {
    ...info,
    pointer: async () => {
      const [x, y] = await numbers("pointer");
      return { x, y };
    },
    typed: async () => JSON.parse(await ask("typed")),
    clicks: async () => Number(await ask("clicks")),
    clients: async () => Number(await ask("clients")),
    recert: async () => {
      if ((await ask("recert")) !== "restarted") throw new Error(`rdp launcher: no new certificate: ${stderr}`);
    },
    window: async () => {
      const [x, y, width, height] = await numbers("window");
      return { x, y, width, height };
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

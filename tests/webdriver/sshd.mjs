// The real OpenSSH server for window tests and benchmarks: runs the test
// build's qarn-test-sshd launcher (the same fixture as the C++ suites) and
// talks to it over its standard input and output.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

/**
 * Starts a server on 127.0.0.1. `buildDir` is the build folder holding
 * tests/qarn-test-sshd. Answers {port, user, password, dir, kill(),
 * restart(), authorize(line), stop()}; kill/restart/authorize resolve when
 * the launcher confirms.
 */
export async function startSshd(buildDir, { forwarding = true, timeoutMs = 20000 } = {}) {
  const binary = join(buildDir, "tests/qarn-test-sshd");
  if (!existsSync(binary)) throw new Error(`no sshd launcher at ${binary} (build with tests on)`);
  const child = spawn(binary, forwarding ? [] : ["--no-forwarding"], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on("line", (line) => (waiting.length ? waiting.shift()(line) : early.push(line)));
  const nextLine = (what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`sshd launcher: no answer to ${what}: ${stderr}`)), timeoutMs);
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
      throw new Error(`sshd launcher exited: ${stderr}`);
    }),
  ]);
  const info = JSON.parse(first);
  const ask = async (command, what) => {
    child.stdin.write(command + "\n");
    const answer = await nextLine(what);
    if (answer === "failed" || answer === "unknown") throw new Error(`sshd launcher: ${what} failed: ${stderr}`);
    return answer;
  };
  return {
    ...info,
    kill: () => ask("kill", "kill"),
    restart: () => ask("restart", "restart"),
    authorize: (line) => ask(`authorize ${line}`, "authorize"),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

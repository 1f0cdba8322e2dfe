// The real OpenSSH server for window tests and benchmarks: runs the test
// build's qarn-test-sshd launcher (the same fixture as the C++ suites) and
// talks to it over its standard input and output.
import { runLauncher } from "./launcher.mjs";

/**
 * Starts a server on 127.0.0.1. `buildDir` is the build folder holding
 * tests/qarn-test-sshd. Answers {port, user, password, dir, kill(),
 * restart(), authorize(line), stop()}; kill/restart/authorize resolve when
 * the launcher confirms.
 */
export async function startSshd(buildDir, { forwarding = true, timeoutMs = 20000 } = {}) {
  const launcher = await runLauncher(buildDir, "qarn-test-sshd", {
    label: "sshd launcher",
    args: forwarding ? [] : ["--no-forwarding"],
    timeoutMs,
  });
  const ask = async (command, what) => {
    launcher.write(command);
    const answer = await launcher.nextLine(what);
    if (answer === "failed" || answer === "unknown") throw new Error(`sshd launcher: ${what} failed: ${launcher.stderr()}`);
    return answer;
  };
  return {
    ...launcher.info,
    kill: () => ask("kill", "kill"),
    restart: () => ask("restart", "restart"),
    authorize: (line) => ask(`authorize ${line}`, "authorize"),
    stop: launcher.stop,
  };
}

// The real OpenSSH server for window tests and benchmarks: runs the test
// build's qarn-test-sshd launcher (the same fixture as the C++ suites) and
// talks to it over its standard input and output.
import { runLauncher } from "./launcher.mjs";

/**
 * Starts a server on 127.0.0.1. `buildDir` is the build folder holding
 * tests/qarn-test-sshd. `sftp` false leaves out the SFTP subsystem;
 * `config` lines are appended to sshd_config (a Subsystem of the test's own
 * goes with `sftp` false). `loginShell` (a path, or "busybox-ash") logs in
 * as that login shell's account ("qarn-<basename>"). `loginGraceSecs`, when
 * set, is the server's time for a login (LoginGraceTime). Answers {port, user,
 * password, dir, home, kill(),
 * restart(), authorize(line), stop()}; kill/restart/authorize resolve when
 * the launcher confirms.
 */
export async function startSshd(buildDir, { forwarding = true, sftp = true, config = [], loginShell = "", loginGraceSecs = 0, timeoutMs = 20000 } = {}) {
  const args = [
    ...(loginGraceSecs ? ["--login-grace", String(loginGraceSecs)] : []),
    ...(forwarding ? [] : ["--no-forwarding"]),
    ...(sftp ? [] : ["--no-sftp"]),
    ...config.flatMap((line) => ["--config", line]),
    ...(loginShell ? ["--login-shell", loginShell] : []),
  ];
  const launcher = await runLauncher(buildDir, "qarn-test-sshd", { label: "sshd launcher", args, timeoutMs });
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

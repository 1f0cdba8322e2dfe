// FreeRDP's shadow server for window tests: runs the test build's
// qarn-test-rdp launcher (the same fixture as the C++ suites, with a small
// X client on the server's display that records clicks and typed text) and
// talks to it over its standard input and output.
import { runLauncher } from "./launcher.mjs";

/**
 * Starts a server on 127.0.0.1; its desktop changes colour every 100 ms, or
 * with `still` stays grey (0x808080) but for bursts. `buildDir` is the build folder holding
 * tests/qarn-test-rdp. Answers {port, user, password, display, pointer(),
 * typed(), clicks(), clients(), recert(), window(), burst(ms, colour), stop()}:
 * `burst` repaints the server's screen every 10 ms for `ms`, then paints it
 * `colour` (a number 0xRRGGBB whose blue is not 0x40) and answers the
 * monotonic time (process.hrtime.bigint) at which that was drawn.
 */
export async function startRdp(buildDir, { timeoutMs = 30000, still = false } = {}) {
  const args = still ? ["--still"] : [];
  const launcher = await runLauncher(buildDir, "qarn-test-rdp", { label: "rdp launcher", missing: "RDP launcher", args, timeoutMs });
  // One question at a time: each answer is the next line.
  let queue = Promise.resolve();
  const ask = (command) => {
    const answer = queue.then(() => {
      launcher.write(command);
      return launcher.nextLine(command);
    });
    queue = answer.catch(() => {});
    return answer;
  };
  const numbers = async (command) => (await ask(command)).split(" ").map(Number);
  return {
    ...launcher.info,
    pointer: async () => {
      const [x, y] = await numbers("pointer");
      return { x, y };
    },
    typed: async () => JSON.parse(await ask("typed")),
    clicks: async () => Number(await ask("clicks")),
    clients: async () => Number(await ask("clients")),
    recert: async () => {
      if ((await ask("recert")) !== "restarted") throw new Error(`rdp launcher: no new certificate: ${launcher.stderr()}`);
    },
    window: async () => {
      const [x, y, width, height] = await numbers("window");
      return { x, y, width, height };
    },
    burst: async (ms, colour) => {
      const answer = await ask(`burst ${ms} ${colour.toString(16).padStart(6, "0")}`);
      if (!/^\d+$/.test(answer)) throw new Error(`rdp launcher: no burst: ${launcher.stderr()}`);
      return BigInt(answer);
    },
    stop: launcher.stop,
  };
}

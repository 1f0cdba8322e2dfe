// What an X display shows: the test build's qarn-test-xscreen reads the
// root window, so a test sees the screen the user sees, not what the page
// believes it drew.
import { runLauncher } from "./launcher.mjs";

const hex = (colour) => colour.toString(16).padStart(6, "0");

/**
 * Opens `display` (":N"). Answers {count(colour, tol), wait(colour, tol, n, ms), stop()}:
 * `count` is the number of screen pixels within `tol` of `colour` (0xRRGGBB);
 * A wait must end within the tool's `timeoutMs`.
 * `wait` resolves with the monotonic time (as process.hrtime.bigint) at which at
 * least `n` pixels of a 1-in-16 sample had the colour, or null after `ms`.
 */
export async function watchScreen(buildDir, display, { timeoutMs = 120000 } = {}) {
  const tool = await runLauncher(buildDir, "qarn-test-xscreen", { label: "screen reader", args: [display], timeoutMs });
  let queue = Promise.resolve();
  const ask = (command) => {
    const answer = queue.then(() => {
      tool.write(command);
      return tool.nextLine(command);
    });
    queue = answer.catch(() => {});
    return answer;
  };
  return {
    count: async (colour, tol) => Number(await ask(`count ${hex(colour)} ${tol}`)),
    wait: async (colour, tol, n, ms) => {
      const answer = await ask(`wait ${hex(colour)} ${tol} ${n} ${ms}`);
      return answer === "timeout" ? null : BigInt(answer);
    },
    stop: tool.stop,
  };
}

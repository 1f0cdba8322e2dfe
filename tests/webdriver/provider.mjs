// The fake language-model provider for window tests and benchmarks: runs
// the test build's qarn-test-provider launcher (the fixture of the C++
// suites) and talks to it over its standard input and output. The stream
// builders write the OpenAI-compatible event stream that the back end reads.
import { runLauncher } from "./launcher.mjs";

/**
 * Starts a provider on 127.0.0.1. Answers {port, url, reply(stream, options),
 * requests(), stop()}; `reply` queues the answer to the next request.
 */
export async function startProvider(buildDir, { timeoutMs = 20000 } = {}) {
  const launcher = await runLauncher(buildDir, "qarn-test-provider", { label: "provider launcher", timeoutMs });
  const ask = async (command, what) => {
    launcher.write(command);
    const answer = await launcher.nextLine(what);
    if (answer.startsWith("failed") || answer === "unknown") {
      throw new Error(`provider launcher: ${what}: ${answer} ${launcher.stderr()}`);
    }
    return answer;
  };
  return {
    ...launcher.info,
    /** Queues a reply: `stream` is the body; options as the launcher reads them (status, contentType, chunks, gapMs, end). */
    reply: (stream, options = {}) => ask(`reply ${JSON.stringify({ stream, ...options })}`, "reply"),
    requests: async () => JSON.parse(await ask("requests", "requests")),
    stop: launcher.stop,
  };
}

const event = (data) => `data: ${JSON.stringify(data)}\n\n`;
const chunk = (delta, finish = null) => event({ choices: [{ index: 0, delta, finish_reason: finish }] });

/** An answer of text pieces, ended normally. */
export function textStream(pieces) {
  return pieces.map((content) => chunk({ content })).join("") + chunk({}, "stop") + "data: [DONE]\n\n";
}

/** A reply that calls one tool with `args`, after an optional text. */
export function toolCallStream(callId, name, args, text = "") {
  return (text ? chunk({ content: text }) : "") +
    chunk({ tool_calls: [{ index: 0, id: callId, type: "function", function: { name, arguments: JSON.stringify(args) } }] }) +
    chunk({}, "tool_calls") + "data: [DONE]\n\n";
}

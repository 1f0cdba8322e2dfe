// The fake language-model provider for window tests and benchmarks: runs
// the test build's qarn-test-provider launcher (the fixture of the C++
// suites) and talks to it over its standard input and output. The stream
// builders write the OpenAI-compatible event stream that the back end reads.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

/**
 * Starts a provider on 127.0.0.1. Answers {port, url, reply(stream, options),
 * requests(), stop()}; `reply` queues the answer to the next request.
 */
export async function startProvider(buildDir, { timeoutMs = 20000 } = {}) {
  const binary = join(buildDir, "tests/qarn-test-provider");
  if (!existsSync(binary)) throw new Error(`no provider launcher at ${binary} (build with tests on)`);
  const child = spawn(binary, [], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on("line", (line) => (waiting.length ? waiting.shift()(line) : early.push(line)));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const nextLine = (what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`provider launcher: no answer to ${what}: ${stderr}`)), timeoutMs);
      const done = (line) => {
        clearTimeout(timer);
        resolve(line);
      };
      if (early.length) done(early.shift());
      else waiting.push(done);
    });
  const first = await Promise.race([
    nextLine("start"),
    exited.then(() => {
      throw new Error(`provider launcher exited: ${stderr}`);
    }),
  ]);
  const info = JSON.parse(first);
  const ask = async (command, what) => {
    child.stdin.write(command + "\n");
    const answer = await nextLine(what);
    if (answer.startsWith("failed") || answer === "unknown") throw new Error(`provider launcher: ${what}: ${answer} ${stderr}`);
    return answer;
  };
  return {
    ...info,
    /** Queues a reply: `stream` is the body; options as the launcher reads them (status, contentType, chunks, gapMs, end). */
    reply: (stream, options = {}) => ask(`reply ${JSON.stringify({ stream, ...options })}`, "reply"),
    requests: async () => JSON.parse(await ask("requests", "requests")),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    },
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

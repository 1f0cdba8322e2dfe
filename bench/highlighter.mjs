// The output highlighter alone, in node: MiB/s over the three output files of
// the terminal benchmarks (bench/output_files.mjs), fed in 64 KiB chunks as
// the session delivers them. Aim: at least 100 MiB/s on each.
//   node bench/highlighter.mjs [MiB]        (16 MiB a file by default)
import * as esbuild from "../ui/node_modules/esbuild/lib/main.js";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { KINDS, generate } from "./output_files.mjs";

const size = Number(process.argv[2] ?? 16) * 1024 * 1024;
const out = mkdtempSync(join(tmpdir(), "qarn-hl-bench-"));
try {
  await esbuild.build({
    entryPoints: [resolve(import.meta.dirname, "../ui/src/core/highlighter.ts")],
    bundle: true, platform: "node", format: "esm", target: "node20", outfile: join(out, "hl.mjs"), logLevel: "error",
  });
  const { OutputHighlighter } = await import(join(out, "hl.mjs"));
  for (const kind of KINDS) {
    const bytes = new Uint8Array(generate(kind, size));
    const chunks = [];
    for (let at = 0; at < bytes.length; at += 65536) chunks.push(bytes.subarray(at, at + 65536));
    let best = 0;
    for (let round = 0; round < 5; round++) {
      const h = new OutputHighlighter(true);
      let written = 0;
      const start = performance.now();
      for (const chunk of chunks) written += h.process(chunk).length;
      const seconds = (performance.now() - start) / 1000;
      if (written < bytes.length) throw new Error("the highlighter lost bytes");
      best = Math.max(best, size / 1048576 / seconds);
    }
    console.log(`${kind.padEnd(9)} ${best.toFixed(1).padStart(7)} MiB/s (best of 5; aim at least 100)`);
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}

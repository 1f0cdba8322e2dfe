// The output highlighter alone, in node: MiB/s over the three output files of
// the terminal benchmarks (bench/output_files.mjs), fed in 64 KiB chunks as
// the session delivers them. Aim: at least 100 MiB/s on each. With a git
// revision as the second argument, that revision's highlighter runs side by
// side (rounds alternating) and the ratio this/that is printed per file; both
// must colour the same bytes the same way.
//   node bench/highlighter.mjs [MiB] [revision]   (16 MiB a file by default)
import * as esbuild from "../ui/node_modules/esbuild/lib/main.js";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { KINDS, generate } from "./output_files.mjs";

const size = Number(process.argv[2] ?? 16) * 1024 * 1024;
const base = process.argv[3];
const out = mkdtempSync(join(tmpdir(), "qarn-hl-bench-"));
const source = resolve(import.meta.dirname, "../ui/src/core/highlighter.ts");

async function load(entry, name) {
  await esbuild.build({ entryPoints: [entry], bundle: true, platform: "node", format: "esm", target: "node20", outfile: join(out, name), logLevel: "error" });
  return (await import(join(out, name))).OutputHighlighter;
}

/** MiB/s of one pass over `chunks`, and the bytes it wrote. */
function pass(Highlighter, chunks) {
  const h = new Highlighter(true);
  const parts = [];
  const start = performance.now();
  for (const chunk of chunks) parts.push(h.process(chunk));
  const seconds = (performance.now() - start) / 1000;
  return { rate: size / 1048576 / seconds, parts };
}

const same = (a, b) => a.length === b.length && a.every((x, i) => Buffer.compare(Buffer.from(x), Buffer.from(b[i])) === 0);

try {
  const sides = [{ name: "this", Highlighter: await load(source, "hl.mjs") }];
  if (base) {
    const file = join(out, "base.ts");
    writeFileSync(file, execFileSync("git", ["show", `${base}:ui/src/core/highlighter.ts`], { cwd: import.meta.dirname }));
    sides.push({ name: base, Highlighter: await load(file, "base.mjs") });
  }
  for (const kind of KINDS) {
    const bytes = new Uint8Array(generate(kind, size));
    const chunks = [];
    for (let at = 0; at < bytes.length; at += 65536) chunks.push(bytes.subarray(at, at + 65536));
    const best = sides.map(() => 0);
    let outputs = null;
    for (let round = 0; round < 5; round++) {
      for (let k = 0; k < sides.length; k++) {
        const side = (k + round) % sides.length;
        const { rate, parts } = pass(sides[side].Highlighter, chunks);
        if (parts.reduce((sum, p) => sum + p.length, 0) < bytes.length) throw new Error("the highlighter lost bytes");
        if (round === 0) {
          if (outputs && !same(outputs, parts)) throw new Error(`${kind}: ${sides[side].name} colours differently`);
          outputs = parts.map((p) => Uint8Array.from(p));
        }
        best[side] = Math.max(best[side], rate);
      }
    }
    const ratio = sides.length > 1 ? `; ${base} ${best[1].toFixed(1)} MiB/s, ratio ${(best[0] / best[1]).toFixed(2)}` : "";
    console.log(`${kind.padEnd(9)} ${best[0].toFixed(1).padStart(7)} MiB/s (best of 5; aim at least 100)${ratio}`);
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}

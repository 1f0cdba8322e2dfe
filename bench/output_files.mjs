// The output files of the terminal benchmarks, made from a seed so every run
// and every benchmark sees the same bytes:
//   plain     log-like lines of 100 bytes, one in twelve with something the
//             highlighter colours;
//   coloured  every word its own 256-colour or truecolor SGR, with bold red
//             runs: about 70 % of the bytes are escape codes;
//   redraw    full-screen redraws of a cols x rows screen: cursor positioning
//             and coloured cells, as a monitor like top or htop sends them.
// generate(kind, size, { cols, rows }) answers a Buffer of exactly size bytes
// that ends with a line feed.
import { closeSync, openSync, writeSync } from "node:fs";

export const KINDS = ["plain", "coloured", "redraw"];

// A small seeded generator (mulberry32).
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = ["request", "handled", "worker", "cache", "miss", "ok", "queue", "flush", "retry", "ERROR", "listen",
  "10.0.0.1:22", "93%", "socket", "read", "write", "timeout", "done", "warning", "session"];

function plainLine(line) {
  const extras = [" status ok", " ERROR: refused", " from 10.0.0.1:22", " disk 93%", " warning: retry", ""];
  const extra = line % 12 === 0 ? extras[(line / 12) % extras.length] : "";
  const text = `2026-01-01T12:00:00Z worker-${String(line % 97).padStart(2, "0")} request ${String(line).padStart(9, "0")} handled${extra} `;
  return text.padEnd(99, "x").slice(0, 99) + "\n";
}

function colouredLine(next) {
  let text = "";
  for (let w = 0; w < 10; w++) {
    const word = WORDS[Math.floor(next() * WORDS.length)];
    const pick = next();
    if (pick < 0.45) text += `\x1b[38;5;${Math.floor(next() * 256)}m${word}`;
    else if (pick < 0.8) text += `\x1b[38;2;${Math.floor(next() * 256)};${Math.floor(next() * 256)};${Math.floor(next() * 256)}m${word}`;
    else text += `\x1b[1;31m${word}\x1b[0m`;
    text += " ";
  }
  return text + "\x1b[0m\r\n";
}

function redrawScreen(next, cols, rows) {
  let text = "\x1b[H";
  for (let r = 1; r <= rows; r++) {
    text += `\x1b[${r};1H`;
    let col = 0;
    while (col < cols) {
      const width = Math.min(cols - col, 1 + Math.floor(next() * 8));
      const fg = Math.floor(next() * 256);
      const bg = next() < 0.2 ? `;48;5;${Math.floor(next() * 256)}` : "";
      let cell = "";
      for (let i = 0; i < width; i++) cell += String.fromCharCode(97 + Math.floor(next() * 26));
      text += `\x1b[38;5;${fg}${bg}m${cell}`;
      col += width;
    }
    text += "\x1b[0m";
  }
  return text + "\x1b[K\n";
}

/** The bytes of one file (size bytes, the last one a line feed). */
export function generate(kind, size, { cols = 80, rows = 24, seed = 1 } = {}) {
  const next = random(seed);
  const parts = [];
  let total = 0;
  for (let n = 0; total < size; n++) {
    const part = kind === "plain" ? plainLine(n) : kind === "coloured" ? colouredLine(next) : redrawScreen(next, cols, rows);
    parts.push(part);
    total += part.length;
  }
  const out = Buffer.from(parts.join(""), "latin1").subarray(0, size);
  out[size - 1] = 0x0a;
  return out;
}

/** Writes the file for a benchmark on disk (mode 0644). */
export function writeFile(path, kind, size, options) {
  const fd = openSync(path, "w", 0o644);
  try {
    writeSync(fd, generate(kind, size, options));
  } finally {
    closeSync(fd);
  }
}

// As a program, writes one file for the C++ benchmarks:
//   node bench/output_files.mjs KIND SIZE PATH [COLS ROWS [SEED]]
if (process.argv[1] && import.meta.filename === (await import("node:path")).resolve(process.argv[1])) {
  const [kind, size, path, cols, rows, seed] = process.argv.slice(2);
  if (!KINDS.includes(kind) || !(Number(size) > 0) || !path) {
    console.error("usage: node bench/output_files.mjs plain|coloured|redraw SIZE PATH [COLS ROWS [SEED]]");
    process.exit(2);
  }
  writeFile(path, kind, Number(size), { cols: Number(cols ?? 80), rows: Number(rows ?? 24), seed: Number(seed ?? 1) });
}

import assert from "node:assert/strict";
import { test } from "node:test";
import { highlightRun, OutputHighlighter } from "../src/core/highlighter.js";

const E = "\x1b";
const c = (code: number, text: string) => `${E}[${code}m${text}${E}[39m`;
const bytes = (text: string) => new TextEncoder().encode(text);

/** What the terminal receives for the chunks, decoded. */
function through(h: OutputHighlighter, chunks: readonly Uint8Array[]): string {
  const parts = chunks.map((chunk) => h.process(chunk));
  const all = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return new TextDecoder().decode(all);
}

const RUNS: ReadonlyArray<[name: string, input: string, want: string]> = [
  ["error and a high percentage in bright red", "ERROR: disk at 95%", `${c(91, "ERROR")}: disk at ${c(91, "95%")}`],
  ["80% in bright yellow", "used 80%", `used ${c(93, "80%")}`],
  ["75% is the yellow threshold, 74,9% is not", "75% 74,9%", `${c(93, "75%")} 74,9%`],
  ["90,5% with a comma as decimal point", "load 90,5%", `load ${c(91, "90,5%")}`],
  ["50% unchanged", "used 50%", "used 50%"],
  ["ok at the end of a line in green", "status ok\r\n", `status ${c(92, "ok")}\r\n`],
  ["ok followed by a colon unchanged", "ok: 3 files", "ok: 3 files"],
  ["whole words only", "token broken okay errorless", "token broken okay errorless"],
  ["phrases of several words", "cat: x: No such file or directory", `cat: x: ${c(91, "No such file or directory")}`],
  ["warnings in bright yellow", "Warning: deprecated", `${c(93, "Warning")}: ${c(93, "deprecated")}`],
  ["Portuguese words", "falhou, aviso, sucesso", `${c(91, "falhou")}, ${c(93, "aviso")}, ${c(92, "sucesso")}`],
  ["an address with prefix length and port", "from 10.0.0.1/24 to 192.168.1.20:8080", `from ${c(96, "10.0.0.1/24")} to ${c(96, "192.168.1.20:8080")}`],
  ["an octet above 255 is no address", "999.1.1.1", "999.1.1.1"],
  ["a web address up to a quote", 'see "https://example.org/a?b=1" now', `see "${c(94, "https://example.org/a?b=1")}" now`],
  ["an address inside a web address stays part of it", "http://10.0.0.1:80/x failed", `${c(94, "http://10.0.0.1:80/x")} ${c(91, "failed")}`],
];

for (const [name, input, want] of RUNS) {
  test(`highlight: ${name}`, () => assert.equal(highlightRun(input), want));
}

// Each row: the chunks of output and the expected text written to the terminal.
const STREAMS: ReadonlyArray<[name: string, chunks: string[], want: string]> = [
  ["sequences pass unchanged around coloured words", [`${E}[1mfailed${E}[0m ok`], `${E}[1m${c(91, "failed")}${E}[0m ${c(92, "ok")}`],
  ["inside the alternate screen nothing is coloured", [`${E}[?1049herror${E}[?1049l error`], `${E}[?1049herror${E}[?1049l ${c(91, "error")}`],
  ["after SGR 31 until 39", [`${E}[31merror${E}[39m error`], `${E}[31merror${E}[39m ${c(91, "error")}`],
  ["after SGR 31 until 0", [`${E}[31;1merror${E}[0m error`], `${E}[31;1merror${E}[0m ${c(91, "error")}`],
  ["reverse video", [`${E}[7merror${E}[27m error`], `${E}[7merror${E}[27m ${c(91, "error")}`],
  ["a 256-colour background leaves the foreground default", [`${E}[48;5;31merror`], `${E}[48;5;31m${c(91, "error")}`],
  ["a 256-colour foreground is not default", [`${E}[38;5;7merror`], `${E}[38;5;7merror`],
  ["a true-colour foreground, its arguments skipped", [`${E}[38;2;7;7;7;39merror`], `${E}[38;2;7;7;7;39m${c(91, "error")}`],
  ["an OSC title ended by BEL is not coloured", [`${E}]0;error${"\x07"}ok`], `${E}]0;error${"\x07"}${c(92, "ok")}`],
  ["a string ended by ESC backslash", [`${E}Perror${E}\\ok`], `${E}Perror${E}\\${c(92, "ok")}`],
  ["a charset designation ends after its final byte", [`${E}(Bok`], `${E}(B${c(92, "ok")}`],
  ["a CSI split over chunks", [`${E}[3`, "1merror", `${E}[0`, "m error"], `${E}[31merror${E}[0m ${c(91, "error")}`],
  ["an ESC at a chunk's end", [`x${E}`, "[?1049herror"], `x${E}[?1049herror`],
  ["a private mode other than the screen changes nothing", [`${E}[?25lerror`], `${E}[?25l${c(91, "error")}`],
  ["colons separate the arguments of an extended colour", [`${E}[48:5:31merror`], `${E}[48:5:31m${c(91, "error")}`],
  ["a leading zero is read as the terminal reads it", [`${E}[48;05;031merror${E}[?01049h error`], `${E}[48;05;031m${c(91, "error")}${E}[?01049h error`],
  ["arguments past the 32nd are ignored, as xterm.js does", [`${E}[${"1;".repeat(32)}31merror`], `${E}[${"1;".repeat(32)}31m${c(91, "error")}`],
  ["a parameter with other bytes in it is no number", [`${E}[3!1merror`], `${E}[3!1m${c(91, "error")}`],
  ["a huge number is no known rendition", [`${E}[${"9".repeat(40)}merror`], `${E}[${"9".repeat(40)}m${c(91, "error")}`],
];

for (const [name, chunks, want] of STREAMS) {
  test(`highlighter stream: ${name}`, () => {
    const h = new OutputHighlighter(true);
    assert.equal(through(h, chunks.map(bytes)), want);
  });
}

test("highlighter: a split inside a UTF-8 character or a sequence changes nothing", () => {
  // Cuts fall inside the characters and sequences of this list, never inside a word.
  const pieces = ["ação ", "❯", " 95% ", `${E}[31m`, "failed", `${E}[0m`, " ", "😀", " ok ", `${E}]0;t${"\x07"}`, `${E}[38;5;1m`, "x", `${E}[0m`, " done\r\n"];
  const whole = through(new OutputHighlighter(true), [bytes(pieces.join(""))]);
  let offset = 0;
  for (const piece of pieces) {
    const size = bytes(piece).length;
    const inside = size > 1 && (piece.startsWith(E) || size > piece.length || [...piece].length === 1);
    for (let cut = offset + 1; inside && cut < offset + size; cut++) {
      const all = bytes(pieces.join(""));
      assert.equal(through(new OutputHighlighter(true), [all.subarray(0, cut), all.subarray(cut)]), whole, `cut at ${cut} in ${JSON.stringify(piece)}`);
    }
    offset += size;
  }
});

test("highlighter: a control sequence reads the same whole in a chunk as split anywhere", () => {
  // A whole sequence of digits and semicolons takes a shorter road than one
  // that is split or holds anything else; each of these, followed by words,
  // must leave the same state either way.
  const sequences = [
    "[m", "[0m", "[;m", "[39m", "[31m", "[1;31m", "[0;1m", "[38;5;7m", "[38;5;7;1m", "[38;5m", "[38;2;1;2;3m", "[38;2;1;2m",
    "[48;5;31m", "[38;5;7;39m", "[38:5:7m", "[3!1m", "[>4;2m", "[?1049h", "[1049h", "[?47h", "[?1047l", "[ 31m", "[3\n1m",
    "[31\x1b[0m", `[${"9".repeat(12)}m`, `[${"1;".repeat(40)}m`, "[5;5H", "[2J", "[?25l", "]0;x\x07", "(B",
  ];
  for (const seq of sequences) {
    const all = bytes(`error ${E}${seq}error ok ${E}[0m failed`);
    const whole = through(new OutputHighlighter(true), [all]);
    for (let cut = 7; cut < 7 + seq.length; cut++)
      assert.equal(through(new OutputHighlighter(true), [all.subarray(0, cut), all.subarray(cut)]), whole, `${JSON.stringify(seq)} cut at ${cut}`);
  }
  // Two sequences whole in one chunk and both split: the first's state reaches the second's words.
  const h = new OutputHighlighter(true);
  assert.equal(through(h, [bytes(`${E}[38;5;1merror${E}[0merror`)]), `${E}[38;5;1merror${E}[0m${c(91, "error")}`);
});

test("highlighter: switched off passes text unchanged but keeps reading sequences", () => {
  const h = new OutputHighlighter(false);
  const chunk = bytes(`error ${E}[31m`);
  assert.equal(h.process(chunk), chunk, "handed on as it is");
  h.enabled = true;
  assert.equal(through(h, [bytes("error")]), "error");
  assert.equal(through(h, [bytes(`${E}[mok`)]), `${E}[m${c(92, "ok")}`);
});

// The rules written as one regular expression, the plain reading of them;
// the hand-written scanner must colour every text exactly as it does.
const OCTET = "(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)";
const REFERENCE_WORDS = {
  91: "error|errors|fail|failed|failure|failures|fails|fatal|critical|panic|exception|denied|refused|unreachable|timeout|timedout|time\\s+out|timed\\s+out|abort|aborted|segfault|killed|invalid|corrupt|corrupted|offline|no\\s+such\\s+file\\s+or\\s+directory|not\\s+found|erro|erros|falha|falhas|falhou|negado|negada|recusado|recusada",
  93: "warn|warning|warnings|deprecated|retry|retrying|degraded|aviso|avisos",
  92: "ok|success|successful|successfully|succeeded|passed|done|enabled|running|online|connected|established|listen|listening|started|healthy|active|sucesso",
};
const REFERENCE = new RegExp(
  [
    "\\b(https?:\\/\\/[^\\s\"'<>]+)",
    `\\b(${OCTET}(?:\\.${OCTET}){3}(?:\\/\\d{1,2})?(?::\\d{1,5})?)\\b`,
    "\\b(\\d{1,3}(?:[.,]\\d+)?%)",
    `\\b(${REFERENCE_WORDS[91]})\\b`,
    `\\b(${REFERENCE_WORDS[93]})\\b`,
    `\\b(${REFERENCE_WORDS[92]})\\b(:?)`,
  ].join("|"),
  "gi",
);

function reference(run: string): string {
  return run.replace(REFERENCE, (whole, url, ip, pct, bad, warn, good, colon) => {
    if (url) return c(94, whole);
    if (ip) return c(96, whole);
    if (pct) {
      const value = Number(pct.slice(0, -1).replace(",", "."));
      return value >= 90 ? c(91, whole) : value >= 75 ? c(93, whole) : whole;
    }
    if (bad) return c(91, whole);
    if (warn) return c(93, whole);
    return colon ? whole : c(92, good);
  });
}

test("highlight: the scanner agrees with the plain regular expression on mixed text", () => {
  const pieces = [
    "error", "Errors", "ok", "OK:", "time", "out", "timed", "  ", " ", "\t", "not", "found", "no such file or directory",
    "warn", "warnings", "x", "_", "é", "-", ".", ",", ":", "/", "%", "0", "1", "25", "255", "256", "07", "99", "123",
    "1234", "10.0.0.1", "http", "https://", "http://a.b", "'", '"', "<", ">", "okay", "sucesso", "listen", "\r\n",
  ];
  let seed = 7;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let round = 0; round < 4000; round++) {
    let text = "";
    const length = 1 + Math.floor(random() * 12);
    for (let i = 0; i < length; i++) text += pieces[Math.floor(random() * pieces.length)];
    assert.equal(highlightRun(text), reference(text), JSON.stringify(text));
  }
});

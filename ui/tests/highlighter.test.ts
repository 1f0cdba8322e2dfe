import assert from "node:assert/strict";
import { test } from "node:test";
import { highlightRun, OutputHighlighter } from "../src/core/highlighter.js";

const E = "\x1b";
const c = (code: number, text: string) => `${E}[${code}m${text}${E}[39m`;
const bytes = (text: string) => new TextEncoder().encode(text);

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
];

for (const [name, chunks, want] of STREAMS) {
  test(`highlighter stream: ${name}`, () => {
    const h = new OutputHighlighter(true);
    assert.equal(chunks.map((chunk) => h.process(bytes(chunk))).join(""), want);
  });
}

test("highlighter: a split inside a UTF-8 character or a sequence changes nothing", () => {
  // Cuts fall inside the characters and sequences of this list, never inside a word.
  const pieces = ["ação ", "❯", " 95% ", `${E}[31m`, "failed", `${E}[0m`, " ", "😀", " ok ", `${E}]0;t${"\x07"}`, `${E}[38;5;1m`, "x", `${E}[0m`, " done\r\n"];
  const whole = new OutputHighlighter(true).process(bytes(pieces.join("")));
  let offset = 0;
  for (const piece of pieces) {
    const size = bytes(piece).length;
    const inside = size > 1 && (piece.startsWith(E) || size > piece.length || [...piece].length === 1);
    for (let cut = offset + 1; inside && cut < offset + size; cut++) {
      const all = bytes(pieces.join(""));
      const h = new OutputHighlighter(true);
      assert.equal(h.process(all.subarray(0, cut)) + h.process(all.subarray(cut)), whole, `cut at ${cut} in ${JSON.stringify(piece)}`);
    }
    offset += size;
  }
});

test("highlighter: switched off passes text unchanged but keeps reading sequences", () => {
  const h = new OutputHighlighter(false);
  assert.equal(h.process(bytes(`error ${E}[31m`)), `error ${E}[31m`);
  h.enabled = true;
  assert.equal(h.process(bytes("error")), "error");
  assert.equal(h.process(bytes(`${E}[mok`)), `${E}[m${c(92, "ok")}`);
});

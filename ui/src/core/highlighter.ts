// Colours keywords, addresses and percentages in session output before it
// reaches the terminal. The output is scanned once, through the states of
// the escape sequences, so that only plain text outside sequences is ever
// coloured, and only while the remote program has not chosen colours of its
// own, reverse video or the alternate screen.
//
// The scan works on the UTF-8 bytes as they come: every byte that matters
// here (ESC, the sequence bytes, ASCII letters, digits, blanks and marks) is
// ASCII, and no byte of a multi-byte character is ASCII, so a character split
// over two chunks passes through whole and the terminal decodes it. Chunks
// without anything to colour are handed on as they are, and the page's
// regular expressions (far slower than plain code here) are not used: the
// parameters of control sequences are read as numbers, byte by byte.

const ESC = 0x1b;
const BEL = 0x07;

const BAD = [
  "error", "errors", "fail", "failed", "failure", "failures", "fails", "fatal", "critical", "panic", "exception",
  "denied", "refused", "unreachable", "timeout", "timedout", "time out", "timed out", "abort", "aborted", "segfault",
  "killed", "invalid", "corrupt", "corrupted", "offline", "no such file or directory", "not found", "erro", "erros",
  "falha", "falhas", "falhou", "negado", "negada", "recusado", "recusada",
];
const WARN = ["warn", "warning", "warnings", "deprecated", "retry", "retrying", "degraded", "aviso", "avisos"];
const GOOD = [
  "ok", "success", "successful", "successfully", "succeeded", "passed", "done", "enabled", "running", "online",
  "connected", "established", "listen", "listening", "started", "healthy", "active", "sucesso",
];

const enum Kind {
  None = 0,
  Bad = 1,
  Warn = 2,
  Good = 3,
}

const ascii = (text: string) => Uint8Array.from(text, (ch) => ch.charCodeAt(0));
const SGR = {
  url: ascii("\x1b[94m"),
  ip: ascii("\x1b[96m"),
  red: ascii("\x1b[91m"),
  yellow: ascii("\x1b[93m"),
  green: ascii("\x1b[92m"),
  reset: ascii("\x1b[39m"),
} as const;
type Colour = Exclude<keyof typeof SGR, "reset">;

const WORD_COLOUR: Record<Kind, Colour | null> = { [Kind.None]: null, [Kind.Bad]: "red", [Kind.Warn]: "yellow", [Kind.Good]: "green" };

/** ASCII letters, digits and "_": what a whole word is made of. */
const WORD = new Uint8Array(256);
for (let c = 48; c <= 57; c++) WORD[c] = 1;
for (let c = 65; c <= 90; c++) WORD[c] = WORD[c + 32] = 1;
WORD[95] = 1;

const isWord = (c: number) => WORD[c] === 1;
const isDigit = (c: number) => c >= 48 && c <= 57;
const isSpace = (c: number) => c === 32 || (c >= 9 && c <= 13);

// The keywords as a trie over "a".."z" and the blank (27 edges a node); a
// blank in a phrase stands for any run of blanks.
const EDGES = 27;
const BLANK = 26;
const next: number[] = [];
const kinds: Kind[] = [];

function addNode(): number {
  for (let e = 0; e < EDGES; e++) next.push(0);
  kinds.push(Kind.None);
  return kinds.length - 1;
}

addNode();
for (const [list, kind] of [[BAD, Kind.Bad], [WARN, Kind.Warn], [GOOD, Kind.Good]] as const) {
  for (const word of list) {
    let node = 0;
    for (const ch of word) {
      const edge = ch === " " ? BLANK : ch.charCodeAt(0) - 97;
      node = next[node * EDGES + edge] || (next[node * EDGES + edge] = addNode());
    }
    kinds[node] = kind;
  }
}
const TRIE = Int32Array.from(next);
const KINDS = Uint8Array.from(kinds);

/** What matched at a place: where it ends and its colour (null: left unchanged). */
interface Match {
  end: number;
  colour: Colour | null;
}

/**
 * The matchers answer this one object, filled in, or null: the scan runs for
 * every word of every chunk, and an object per match would be garbage for
 * the page's collector at the rate output arrives.
 */
const result: Match = { end: 0, colour: null };

function matched(end: number, colour: Colour | null): Match {
  result.end = end;
  result.colour = colour;
  return result;
}

/** The bytes of one plain run: [start, end) of `b`. */
interface Run {
  b: Uint8Array;
  end: number;
}

/** The run being scanned (one at a time; reused so that a scan allocates nothing). */
const NO_BYTES = new Uint8Array(0);
const scanned: Run = { b: NO_BYTES, end: 0 };

function digitsEnd(run: Run, at: number): number {
  while (at < run.end && isDigit(run.b[at]!)) at++;
  return at;
}

/** The value of the digits [from, to). */
function digitsValue(run: Run, from: number, to: number): number {
  let value = 0;
  for (let i = from; i < to; i++) value = value * 10 + run.b[i]! - 48;
  return value;
}

/** Whether a whole word ends at `at`. */
const boundary = (run: Run, at: number) => at >= run.end || !isWord(run.b[at]!);

const byteAt = (run: Run, at: number) => (at < run.end ? run.b[at]! : -1);

/** A web address: the scheme, "://" and everything up to a blank, a quote or an angle bracket. */
function matchUrl(run: Run, at: number): Match | null {
  if ((byteAt(run, at + 1) | 0x20) !== 116 || (byteAt(run, at + 2) | 0x20) !== 116 || (byteAt(run, at + 3) | 0x20) !== 112) return null;
  let i = at + 4;
  if ((byteAt(run, i) | 0x20) === 115) i++;
  if (byteAt(run, i) !== 58 || byteAt(run, i + 1) !== 47 || byteAt(run, i + 2) !== 47) return null;
  const from = (i += 3);
  for (; i < run.end; i++) {
    const c = run.b[i]!;
    if (isSpace(c) || c === 34 || c === 39 || c === 60 || c === 62) break;
  }
  return i > from ? matched(i, "url") : null;
}

/** An octet of an address: 0 to 255 without a leading zero, the whole run of digits; its end or -1. */
function octetEnd(run: Run, at: number): number {
  const end = digitsEnd(run, at);
  const length = end - at;
  if (length === 0 || length > 3 || (length > 1 && run.b[at] === 48)) return -1;
  return digitsValue(run, at, end) <= 255 ? end : -1;
}

/** Where ":" and one to five digits ending a word end, or -1. */
function portEnd(run: Run, at: number): number {
  if (byteAt(run, at) !== 58) return -1;
  const end = digitsEnd(run, at + 1);
  const length = end - at - 1;
  return length >= 1 && length <= 5 && boundary(run, end) ? end : -1;
}

/** Four octets joined by dots, optionally "/" and one or two digits, optionally a port, as a whole word. */
function matchIp(run: Run, at: number): Match | null {
  let i = at;
  for (let part = 0; part < 4; part++) {
    if (part > 0) {
      if (byteAt(run, i) !== 46) return null;
      i++;
    }
    i = octetEnd(run, i);
    if (i < 0) return null;
  }
  if (byteAt(run, i) === 47) {
    const prefix = digitsEnd(run, i + 1);
    if (prefix - i - 1 >= 1 && prefix - i - 1 <= 2) {
      const port = portEnd(run, prefix);
      if (port >= 0) return matched(port, "ip");
      if (boundary(run, prefix)) return matched(prefix, "ip");
    }
  }
  const port = portEnd(run, i);
  if (port >= 0) return matched(port, "ip");
  return boundary(run, i) ? matched(i, "ip") : null;
}

/** One to three digits, optionally "." or "," and digits, then "%": bright red from 90, bright yellow from 75. */
function matchPercent(run: Run, at: number): Match | null {
  const whole = digitsEnd(run, at);
  if (whole - at > 3) return null;
  let fractionEnd = whole;
  const mark = byteAt(run, whole);
  if (mark === 46 || mark === 44) {
    const end = digitsEnd(run, whole + 1);
    if (end > whole + 1 && byteAt(run, end) === 37) fractionEnd = end;
  }
  if (byteAt(run, fractionEnd) !== 37) return null;
  let value = digitsValue(run, at, whole);
  if (fractionEnd > whole) value += digitsValue(run, whole + 1, fractionEnd) / 10 ** (fractionEnd - whole - 1);
  return matched(fractionEnd + 1, value >= 90 ? "red" : value >= 75 ? "yellow" : null);
}

/** A keyword or phrase as a whole word; a good word followed by ":" is left as it is. */
function matchWord(run: Run, at: number): Match | null {
  let node = 0;
  let found = -1;
  let kind = Kind.None;
  let i = at;
  while (i < run.end) {
    const c = run.b[i]!;
    const lower = c | 0x20;
    let edge: number;
    if (lower >= 97 && lower <= 122 && isWord(c)) edge = lower - 97;
    else if (isSpace(c)) edge = BLANK;
    else break;
    node = TRIE[node * EDGES + edge]!;
    if (node === 0) break;
    i++;
    if (edge === BLANK) while (i < run.end && isSpace(run.b[i]!)) i++;
    if (KINDS[node] !== Kind.None && boundary(run, i)) {
      found = i;
      kind = KINDS[node]!;
    }
  }
  if (found < 0) return null;
  if (kind === Kind.Good && byteAt(run, found) === 58) return matched(found + 1, null);
  return matched(found, WORD_COLOUR[kind]);
}

/** The first class that matches at the start of a word: address, IP, percentage, keyword. */
function matchAt(run: Run, at: number, c: number): Match | null {
  if (isDigit(c)) {
    // Both need a dot, a comma or "%" right after the first digits: most
    // numbers (times, dates, counters) have none and are passed over here.
    const next = byteAt(run, digitsEnd(run, at));
    if (next !== 46 && next !== 44 && next !== 37) return null;
    return matchIp(run, at) ?? matchPercent(run, at);
  }
  if ((c | 0x20) === 104) {
    const url = matchUrl(run, at);
    if (url) return url;
  }
  return matchWord(run, at);
}

/** Where colour sequences go into a chunk: before byte `at[i]`, the bytes `what[i]`. */
interface Inserts {
  at: number[];
  what: Uint8Array[];
}

/**
 * Whether a word starting with this byte can be coloured: a digit (an
 * address, a percentage) or a letter some keyword or "http" starts with.
 * Other words are passed over without trying the matchers.
 */
const STARTS = new Uint8Array(256);
for (let c = 48; c <= 57; c++) STARTS[c] = 1;
STARTS[104] = STARTS[72] = 1;
for (let e = 0; e < 26; e++) if (TRIE[e] !== 0) STARTS[97 + e] = STARTS[65 + e] = 1;

/** Finds what to colour in [start, end) of `b`. */
function highlightBytes(b: Uint8Array, start: number, end: number, inserts: Inserts): void {
  const run = scanned;
  run.b = b;
  run.end = end;
  let i = start;
  while (i < end) {
    const c = b[i]!;
    if (WORD[c] !== 1) {
      i++;
      continue;
    }
    const match = STARTS[c] === 1 ? matchAt(run, i, c) : null;
    if (!match) {
      i++;
      while (i < end && WORD[b[i]!] === 1) i++;
      continue;
    }
    if (match.colour !== null) {
      inserts.at.push(i, match.end);
      inserts.what.push(SGR[match.colour], SGR.reset);
    }
    i = match.end;
  }
  run.b = NO_BYTES; // the chunk is not kept alive by the scan
}

const fresh = (size: number) => new Uint8Array(size);

/** The chunk with the inserts in place, in a buffer from `take` (the chunk itself when there are none). */
function applyInserts(b: Uint8Array, inserts: Inserts, take: (size: number) => Uint8Array = fresh): Uint8Array {
  if (inserts.at.length === 0) return b;
  let size = b.length;
  for (const bytes of inserts.what) size += bytes.length;
  const out = take(size);
  let from = 0;
  let to = 0;
  for (let k = 0; k < inserts.at.length; k++) {
    const at = inserts.at[k]!;
    out.set(b.subarray(from, at), to);
    to += at - from;
    out.set(inserts.what[k]!, to);
    to += inserts.what[k]!.length;
    from = at;
  }
  out.set(b.subarray(from), to);
  return out;
}

/** Colours one plain text (no escape sequences in it); for tests and tools. */
export function highlightRun(text: string): string {
  const b = new TextEncoder().encode(text);
  const inserts: Inserts = { at: [], what: [] };
  highlightBytes(b, 0, b.length, inserts);
  return new TextDecoder("utf-8").decode(applyInserts(b, inserts));
}

// Scan states, as numbers: the scan runs for every byte of every sequence.
const TEXT = 0;
const ESC_SEEN = 1;
const CSI = 2;
const STRING = 3;
const STRING_ESC = 4;

/**
 * Parameters kept of one control sequence: as many as xterm.js keeps, which
 * ignores the rest too (and a hostile sequence never grows memory).
 */
const MAX_PARAMS = 32;
/** A parameter's value: its number, or one of these. */
const EMPTY = -1;
const NOT_A_NUMBER = -2;
/** Values past this are the same as any other unknown number. */
const VALUE_CAP = 1 << 24;
/** Bytes looked at one by one for the next ESC before indexOf takes over. */
const NEAR = 24;

/** What the remote program's renditions leave: bits of `look`. */
const OWN_FG = 1;
const REVERSE = 2;

/** Whether parameter `at` of the `count` in `values` is `value` ("05" is 5, as the terminal reads it). */
const isParam = (values: Int32Array, count: number, at: number, value: number) => at < count && values[at] === value;

/** The index of the last argument of the extended colour (38, 48, 58) at `at`. */
function skipColour(values: Int32Array, count: number, at: number): number {
  if (isParam(values, count, at + 1, 5)) return at + 2;
  if (isParam(values, count, at + 1, 2)) return at + 4;
  return at;
}

/** `look` after the rendition (CSI ... m) whose parameters are the first `count` of `values`. */
function rendition(values: Int32Array, count: number, look: number): number {
  for (let at = 0; at < count; at++) {
    const raw = values[at]!;
    const value = raw === EMPTY ? 0 : raw;
    if (value === 0) {
      look = 0;
    } else if (value === 39) {
      look &= ~OWN_FG;
    } else if ((value >= 30 && value <= 37) || (value >= 90 && value <= 97)) {
      look |= OWN_FG;
    } else if (value === 38) {
      look |= OWN_FG;
      at = skipColour(values, count, at);
    } else if (value === 48 || value === 58) {
      at = skipColour(values, count, at);
    } else if (value === 7) {
      look |= REVERSE;
    } else if (value === 27) {
      look &= ~REVERSE;
    }
  }
  return look;
}

/**
 * rendition(), answering the commonest forms at once: a reset, and a 256- or
 * 24-bit foreground colour alone (which sets OWN_FG and nothing else).
 */
function renditionOf(values: Int32Array, count: number, look: number): number {
  const head = values[0]!;
  if (count === 1 && (head === 0 || head === EMPTY)) return 0;
  if (head === 38 && ((count === 3 && values[1] === 5) || (count === 5 && values[1] === 2))) return look | OWN_FG;
  return rendition(values, count, look);
}

export class OutputHighlighter {
  enabled: boolean;
  #state = TEXT;
  /** OWN_FG and REVERSE as the renditions so far left them. */
  #look = 0;
  #alternate = false;
  // The control sequence being read: its parameters as numbers (EMPTY for an
  // empty one, NOT_A_NUMBER for one with other bytes in it) and its first byte.
  readonly #values = new Int32Array(MAX_PARAMS);
  #count = 0;
  #value = EMPTY;
  #first = -1;
  /** Where colour goes into the chunk being processed (emptied for each chunk). */
  readonly #inserts: Inserts = { at: [], what: [] };

  constructor(enabled: boolean) {
    this.enabled = enabled;
  }

  /**
   * One chunk of session output as it goes to the terminal: the same bytes
   * when nothing is coloured, else a copy with the colour sequences in it,
   * written into a buffer of exactly its size from `take`.
   *
   * Escape-heavy output holds a sequence every few bytes, so the whole scan
   * is one loop on locals: the state goes back into the fields once a chunk.
   */
  process(b: Uint8Array, take?: (size: number) => Uint8Array): Uint8Array {
    const inserts = this.#inserts;
    inserts.at.length = 0;
    inserts.what.length = 0;
    const enabled = this.enabled;
    const values = this.#values;
    let state = this.#state;
    let look = this.#look;
    let alternate = this.#alternate;
    let value = this.#value;
    let first = this.#first;
    let count = this.#count;
    const n = b.length;
    let i = 0;
    while (i < n) {
      if (state === TEXT) {
        // A word or two lie between the sequences of escape-heavy output,
        // where a loop of our own finds the next ESC sooner than indexOf.
        let esc = i;
        const near = Math.min(n, i + NEAR);
        while (esc < near && b[esc] !== ESC) esc++;
        if (esc === near) esc = near < n ? b.indexOf(ESC, near) : -1;
        const stop = esc < 0 ? n : esc;
        if (stop > i && enabled && !alternate && look === 0) highlightBytes(b, i, stop, inserts);
        if (esc < 0) break;
        i = esc + 1;
        if (i === n || b[i] !== 0x5b) {
          state = ESC_SEEN;
          continue;
        }
        // Nearly every sequence is a control sequence of digits and
        // semicolons, whole in the chunk: read here without the per-byte
        // bookkeeping of the loop below. Anything else in it (a private
        // marker, a colon, an intermediate byte, the chunk's end) sends the
        // sequence from its first parameter byte to that loop.
        let j = i + 1;
        let k = 0;
        let v = EMPTY;
        let final = -1;
        while (j < n) {
          const c = b[j++]!;
          const digit = c - 48;
          if (digit >= 0 && digit <= 9) {
            v = v < 0 ? digit : v < VALUE_CAP ? v * 10 + digit : v;
          } else if (c === 0x3b) {
            if (k < MAX_PARAMS) values[k++] = v;
            v = EMPTY;
          } else {
            if (c >= 0x40 && c <= 0x7e) final = c;
            break;
          }
        }
        if (final < 0) {
          state = CSI;
          count = 0;
          value = EMPTY;
          first = -1;
          i += 1;
          continue;
        }
        // Without a private marker only a rendition matters here.
        if (final === 0x6d) {
          if (k < MAX_PARAMS) values[k++] = v;
          look = renditionOf(values, k, look);
        }
        i = j;
        continue;
      }
      if (state === CSI) {
        // A control sequence is read to its end in this loop of its own:
        // escape-heavy output is mostly their bytes.
        while (i < n) {
          const c = b[i++]!;
          if (c >= 0x30 && c <= 0x39) {
            if (first < 0) first = c;
            if (value >= 0) {
              if (value < VALUE_CAP) value = value * 10 + c - 48;
            } else if (value === EMPTY) {
              value = c - 48;
            }
          } else if (c === 0x3b || c === 0x3a) {
            if (first < 0) first = c;
            if (count < MAX_PARAMS) values[count++] = value;
            value = EMPTY;
          } else if (c >= 0x40 && c <= 0x7e) {
            if (count < MAX_PARAMS) values[count++] = value;
            if (c === 0x6d) {
              // Private forms (CSI > 4 ; 2 m and the like) are not renditions.
              if (!(first >= 0x3c && first <= 0x3f)) look = rendition(values, count, look);
            } else if ((c === 0x68 || c === 0x6c) && first === 0x3f) {
              for (let at = 0; at < count; at++) {
                const mode = values[at];
                if (mode === 1049 || mode === 1047 || mode === 47) alternate = c === 0x68;
              }
            }
            value = EMPTY;
            state = TEXT;
            break;
          } else {
            if (first < 0) first = c;
            // Neither a digit nor a separator: a "?" that opens private modes
            // and blanks or controls around a number are taken; anything else
            // makes the parameter no number.
            if (!(c === 0x3f && count === 0 && value === EMPTY && first === c) && !(c === 0x20 || (c >= 0x09 && c <= 0x0d)))
              value = NOT_A_NUMBER;
          }
        }
        continue;
      }
      const c = b[i++]!;
      if (state === ESC_SEEN) {
        if (c === 0x5b) {
          state = CSI;
          count = 0;
          value = EMPTY;
          first = -1;
        } else if (c === 0x5d || c === 0x50 || c === 0x58 || c === 0x5e || c === 0x5f) {
          state = STRING;
        } else if (c < 0x20 || c > 0x2f) {
          // Intermediate bytes (charset designations such as ESC ( B) keep the sequence open.
          state = TEXT;
        }
      } else if (state === STRING) {
        if (c === BEL) state = TEXT;
        else if (c === ESC) state = STRING_ESC;
      } else {
        state = c === 0x5c ? TEXT : STRING;
      }
    }
    this.#state = state;
    this.#look = look;
    this.#alternate = alternate;
    this.#value = value;
    this.#first = first;
    this.#count = count;
    return applyInserts(b, inserts, take);
  }
}

// What the terminal view decides from text alone: command lines, the
// logical line under the cursor, the saved output and its file name, the
// reconnect offer, the find counter, our own coloured lines and what a
// paste may carry.

/** A prompt character, blanks and then a command: anywhere in the line. */
export const COMMAND_LINE = /[#$%>❯»]\s+\S/u;

export function isCommandLine(text: string): boolean {
  return COMMAND_LINE.test(text);
}

/** The rows of a terminal buffer, as far as reading text needs them. */
export interface BufferRows {
  readonly length: number;
  getLine(row: number): { readonly isWrapped: boolean; translateToString(trimRight?: boolean): string } | undefined;
}

/** The logical line holding `row` (the row with the rows it wraps over): its first row and its text. */
export function logicalLine(rows: BufferRows, row: number): { start: number; text: string } {
  let start = row;
  while (start > 0 && rows.getLine(start)?.isWrapped) start--;
  let end = row;
  while (end + 1 < rows.length && rows.getLine(end + 1)?.isWrapped) end++;
  let text = "";
  for (let at = start; at <= end; at++) text += rows.getLine(at)?.translateToString(at === end) ?? "";
  return { start, text };
}

/** Every row of the buffer, trailing blanks removed, without the empty rows at the end, one "\n" after each. */
export function outputText(lines: readonly string[]): string {
  const trimmed = lines.map((line) => line.replace(/\s+$/u, ""));
  let count = trimmed.length;
  while (count > 0 && trimmed[count - 1] === "") count--;
  return trimmed.slice(0, count).join("\n") + "\n";
}

/**
 * A selection as copied: without the blank lines at its end (a whole screen
 * selected holds every empty row below the prompt); the rest as selected.
 */
export function copiedText(selection: string): string {
  const lines = selection.split(/\r?\n/u);
  let count = lines.length;
  while (count > 0 && lines[count - 1]!.trim() === "") count--;
  return lines.slice(0, count).join("\n");
}

const two = (n: number) => String(n).padStart(2, "0");

/** The proposed file name: the tab's name made safe, "-", the UTC date and time, ".log". */
export function outputFileName(name: string, now: Date): string {
  const safe = name.replace(/[^A-Za-z0-9_.-]+/g, "_");
  const stamp = `${now.getUTCFullYear()}-${two(now.getUTCMonth() + 1)}-${two(now.getUTCDate())}-${two(now.getUTCHours())}-${two(now.getUTCMinutes())}`;
  return `${safe}-${stamp}.log`;
}

// Characters that steer a terminal or reorder what it draws: the C0
// controls, DEL, the C1 controls, and the bidirectional marks, embeddings,
// overrides and isolates.
const STEERING = /[\p{Cc}\p{Bidi_Control}]/gu;

const NAMED: Readonly<Record<string, string>> = { "\t": "\\t", "\n": "\\n", "\r": "\\r" };

/**
 * Outside text (a server's message, a file's name, an error) made inert for
 * a line of our own: every character that steers a terminal is written out
 * as an escape: "\t", "\n", "\r", other C0 controls and DEL in octal
 * ("\033"), C1 controls and bidirectional controls as "\u" and four hex
 * digits ("\u009B", "\u202E"). Other text, backslashes included, stays as
 * it is, so escaping twice changes nothing.
 */
export function visibleControls(text: string): string {
  return text.replace(STEERING, (ch) => {
    const named = NAMED[ch];
    if (named) return named;
    const code = ch.charCodeAt(0);
    if (code < 0x20 || code === 0x7f) return `\\${code.toString(8).padStart(3, "0")}`;
    return `\\u${code.toString(16).toUpperCase().padStart(4, "0")}`;
  });
}

/**
 * What a paste may carry to the shell: the text without ESC, C1 controls,
 * DEL and C0 controls other than TAB, LF and CR. A paste cannot end a
 * bracketed paste early, nor send keys of its own such as ^C or ^U.
 */
export function pastedText(text: string): string {
  return text.replace(/(?![\t\n\r])\p{Cc}/gu, "");
}

export type LineColour = "grey" | "red" | "yellow";

const SGR: Record<LineColour, string> = { grey: "\x1b[90m", red: "\x1b[31m", yellow: "\x1b[33m" };

function paint(shown: string, colour: LineColour): string {
  return `${SGR[colour]}${shown}\x1b[0m`;
}

/**
 * A line of our own in a colour, the rendition reset after it. Whatever
 * outside text it carries is shown, never obeyed: no cursor moves, mode
 * changes, colours or queries come from it.
 */
export function coloured(text: string, colour: LineColour): string {
  return paint(visibleControls(text), colour);
}

// Characters a terminal draws two columns wide: Hangul Jamo, the CJK
// blocks, Hangul syllables, compatibility ideographs, vertical and
// fullwidth forms, and pictographs. Erring wide only costs a blank row.
const WIDE = /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe10-\ufe19\ufe30-\ufe6f\uff00-\uff60\uffe0-\uffe6\u{1f300}-\u{1faff}\u{20000}-\u{3fffd}]/u;
const ZERO = /[\p{M}\u200b-\u200f\u2060\ufeff]/u;

/** The columns a text takes in a terminal. */
export function cellWidth(text: string): number {
  let width = 0;
  for (const ch of text) width += ZERO.test(ch) ? 0 : WIDE.test(ch) ? 2 : 1;
  return width;
}

/**
 * What writes a line of our own on rows of its own just above the cursor's
 * row, the cursor put back where it was on that row: a shell prompt the
 * cursor sits on stays the last thing on the screen, and what is typed next
 * follows it. Rows are made below first (scrolling the screen up when the
 * cursor is at the bottom), then the cursor's row moves down over them.
 */
export function aboveCursor(text: string, colour: LineColour, cols: number): string {
  const line = visibleControls(text);
  const rows = Math.max(1, Math.ceil(cellWidth(line) / Math.max(1, cols)));
  const save = "\x1b7";
  const restore = "\x1b8";
  return `${"\n".repeat(rows)}\x1b[${rows}A${save}\r\x1b[${rows}L${paint(line, colour)}${restore}\x1b[${rows}B`;
}

/**
 * After the end of a session: the hint once, then every input swallowed
 * until Enter, which disarms and reconnects.
 */
export class ReconnectOffer {
  #armed = false;

  constructor(
    private readonly writeLine: (text: string) => void,
    private readonly hint: () => string,
    private readonly reconnect: () => void,
  ) {}

  get armed(): boolean {
    return this.#armed;
  }

  offer(): void {
    if (this.#armed) return;
    this.#armed = true;
    this.writeLine(this.hint());
  }

  /** Answers whether the input was taken by the offer. */
  key(data: string): boolean {
    if (!this.#armed) return false;
    if (data === "\r") {
      this.#armed = false;
      this.reconnect();
    }
    return true;
  }
}

/** The find bar's counter: a message key with its parameters, or nothing; `none` when nothing matched. */
export function findCounter(query: string, index: number, total: number): { key: string | null; params?: Record<string, number>; none: boolean } {
  if (query === "") return { key: null, none: false };
  if (total <= 0) return { key: "find.none", none: true };
  if (index < 0) return { key: "find.many", params: { total }, none: false };
  return { key: "find.count", params: { index: index + 1, total }, none: false };
}

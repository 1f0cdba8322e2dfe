// What a terminal in line mode does itself when the server gave the shell
// no terminal (it reads pipes, where no line discipline turns CR into LF
// or echoes): the typed line is echoed here, edited here, and sent whole,
// with LF, when Enter is pressed.

/** What one piece of input gives: text for our own terminal, text for the server. */
export interface LineStep {
  echo: string;
  send: string;
}

const ESC = "\x1b";

/** The length of the escape sequence at `at` (a key such as an arrow or F1), 0 when it is not complete. */
function escapeLength(text: string, at: number): number {
  const next = text[at + 1];
  if (next === undefined) return 1;
  if (next === "[") {
    for (let i = at + 2; i < text.length; i++) {
      const code = text.charCodeAt(i);
      if (code >= 0x40 && code <= 0x7e) return i - at + 1;
    }
    return text.length - at;
  }
  if (next === "O") return Math.min(3, text.length - at);
  return 2;
}

/** Not a C0 or C1 control character, nor DEL. */
function printable(char: string): boolean {
  const code = char.codePointAt(0) ?? 0;
  return code >= 0x20 && code !== 0x7f && (code < 0x80 || code >= 0xa0);
}

/** A canonical-mode line discipline: printable text and TAB are kept; Backspace, Ctrl+U and Ctrl+C edit; Enter sends. */
export class LineDiscipline {
  #line: string[] = [];
  #afterCr = false;

  /** Takes what was typed or pasted; answers what to echo and what to send. */
  input(data: string): LineStep {
    let echo = "";
    let send = "";
    for (let i = 0; i < data.length; ) {
      const char = String.fromCodePoint(data.codePointAt(i) ?? 0);
      const afterCr = this.#afterCr;
      this.#afterCr = char === "\r";
      if (char === ESC) {
        i += escapeLength(data, i); // keys that move or recall have nothing to do in a line of text
        continue;
      }
      i += char.length;
      if (char === "\n" && afterCr) continue; // CR LF of a paste is one Enter
      if (char === "\r" || char === "\n") {
        echo += "\r\n";
        send += `${this.#line.join("")}\n`;
        this.#line = [];
      } else if (char === "\x7f" || char === "\b") {
        if (this.#line.pop() !== undefined) echo += "\b \b";
      } else if (char === "\x15") {
        echo += "\b \b".repeat(this.#line.length);
        this.#line = [];
      } else if (char === "\x03") {
        echo += "^C\r\n";
        this.#line = [];
      } else if (char === "\t" || printable(char)) {
        this.#line.push(char);
        echo += char;
      }
      // Any other control character has no meaning for a shell reading pipes.
    }
    return { echo, send };
  }

  /** What was typed and not yet sent. */
  pending(): string {
    return this.#line.join("");
  }
}

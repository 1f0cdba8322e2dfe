// Colours keywords, addresses and percentages in session output before it
// reaches the terminal. The output is scanned once, through the states of
// the escape sequences, so that only plain text outside sequences is ever
// coloured, and only while the remote program has not chosen colours of its
// own, reverse video or the alternate screen.

type ScanState = "text" | "esc" | "csi" | "string" | "stringEsc";

const ESC = "\x1b";
const BEL = "\x07";
const RESET_FG = "\x1b[39m";

const OCTET = "(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)";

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

type WordClass = "bad" | "warn" | "good";

const WORD_CLASS = new Map<string, WordClass>([
  ...BAD.map((w) => [w, "bad"] as const),
  ...WARN.map((w) => [w, "warn"] as const),
  ...GOOD.map((w) => [w, "good"] as const),
]);

type Trie = Map<string, Trie | null>;

/**
 * The words as one alternation with their common beginnings shared, so that
 * each place of the text costs a few character tests instead of one attempt
 * per word. A blank inside a phrase stands for any run of blanks.
 */
function wordPattern(list: Iterable<string>): string {
  const root: Trie = new Map();
  for (const word of list) {
    let node = root;
    for (const ch of word) {
      let next = node.get(ch);
      if (!next) node.set(ch, (next = new Map()));
      node = next;
    }
    node.set("", null);
  }
  const emit = (node: Trie): string => {
    const branches: string[] = [];
    let ends = false;
    for (const [ch, child] of node) {
      if (child === null) ends = true;
      else branches.push((ch === " " ? "\\s+" : ch) + emit(child));
    }
    if (branches.length === 0) return "";
    const body = branches.length === 1 ? branches[0]! : `(?:${branches.join("|")})`;
    return ends ? `(?:${body})?` : body;
  };
  return emit(root);
}

// The classes in order (web address, IP address, percentage, words): at each
// place the first that matches wins. Their first characters differ, so the
// words can share one alternation and be told apart afterwards.
const PATTERN = new RegExp(
  "\\b(?:" +
    [
      "(https?:\\/\\/[^\\s\"'<>]+)",
      `(${OCTET}(?:\\.${OCTET}){3}(?:\\/\\d{1,2})?(?::\\d{1,5})?)\\b`,
      "(\\d{1,3}(?:[.,]\\d+)?%)",
      `(${wordPattern(WORD_CLASS.keys())})\\b(:?)`,
    ].join("|") +
    ")",
  "gi",
);

const WORD_CODE: Record<WordClass, string> = { bad: "91", warn: "93", good: "92" };

function percentCode(text: string): string | null {
  const value = Number(text.slice(0, -1).replace(",", "."));
  if (value >= 90) return "91";
  if (value >= 75) return "93";
  return null;
}

function colour(code: string, text: string): string {
  return `\x1b[${code}m${text}${RESET_FG}`;
}

/** Colours one plain run of text (no escape sequences in it). */
export function highlightRun(run: string): string {
  return run.replace(PATTERN, (whole, url, ip, pct, word, colon: string) => {
    if (url || ip) return colour(url ? "94" : "96", whole);
    if (pct) {
      const code = percentCode(pct);
      return code ? colour(code, whole) : whole;
    }
    const kind = WORD_CLASS.get((word as string).toLowerCase().replace(/\s+/g, " "));
    if (!kind || (kind === "good" && colon)) return whole;
    return colour(WORD_CODE[kind], word as string) + colon;
  });
}

/** The index of the last argument of the extended colour (38, 48, 58) at `at`. */
function skipColour(params: readonly string[], at: number): number {
  const mode = params[at + 1];
  if (mode === "5") return at + 2;
  if (mode === "2") return at + 4;
  return at;
}

export class OutputHighlighter {
  enabled: boolean;
  readonly #decoder = new TextDecoder("utf-8");
  #state: ScanState = "text";
  #params = "";
  #plainFg = true;
  #reverse = false;
  #alternate = false;

  constructor(enabled: boolean) {
    this.enabled = enabled;
  }

  /** Decodes one chunk of session output and answers the text to write, coloured. */
  process(bytes: Uint8Array): string {
    return this.processText(this.#decoder.decode(bytes, { stream: true }));
  }

  /** The same for text already decoded. */
  processText(text: string): string {
    let out = "";
    let i = 0;
    const end = text.length;
    while (i < end) {
      if (this.#state === "text") {
        const esc = text.indexOf(ESC, i);
        const stop = esc < 0 ? end : esc;
        if (stop > i) out += this.#plain(text.slice(i, stop));
        if (esc < 0) return out;
        out += ESC;
        this.#state = "esc";
        i = esc + 1;
        continue;
      }
      const from = i;
      i = this.#sequence(text, i);
      out += text.slice(from, i);
    }
    return out;
  }

  #plain(run: string): string {
    if (!this.enabled || this.#alternate || !this.#plainFg || this.#reverse) return run;
    return highlightRun(run);
  }

  /** Reads sequence characters from `i` until the sequence ends or the text does; answers where it stopped. */
  #sequence(text: string, i: number): number {
    const end = text.length;
    while (i < end && this.#state !== "text") {
      const ch = text[i]!;
      const code = ch.charCodeAt(0);
      i++;
      switch (this.#state) {
        case "esc":
          if (ch === "[") {
            this.#state = "csi";
            this.#params = "";
          } else if (ch === "]" || ch === "P" || ch === "X" || ch === "^" || ch === "_") {
            this.#state = "string";
          } else if (code < 0x20 || code > 0x2f) {
            // Intermediate bytes (charset designations such as ESC ( B) keep the sequence open.
            this.#state = "text";
          }
          break;
        case "csi":
          if (code >= 0x40 && code <= 0x7e) {
            this.#interpret(ch, this.#params);
            this.#state = "text";
          } else {
            this.#params += ch;
          }
          break;
        case "string":
          if (ch === BEL) this.#state = "text";
          else if (ch === ESC) this.#state = "stringEsc";
          break;
        case "stringEsc":
          this.#state = ch === "\\" ? "text" : "string";
          break;
      }
    }
    return i;
  }

  #interpret(final: string, params: string): void {
    if (final === "m") {
      // Private forms (CSI > 4 ; 2 m and the like) are not renditions.
      if (/^[<=>?]/.test(params)) return;
      this.#rendition(params === "" ? ["0"] : params.split(/[;:]/));
    } else if ((final === "h" || final === "l") && params.startsWith("?")) {
      const modes = params.slice(1).split(";");
      if (modes.some((m) => m === "1049" || m === "1047" || m === "47")) this.#alternate = final === "h";
    }
  }

  #rendition(params: readonly string[]): void {
    for (let at = 0; at < params.length; at++) {
      const value = params[at] === "" ? 0 : Number(params[at]);
      if (value === 0) {
        this.#plainFg = true;
        this.#reverse = false;
      } else if (value === 39) {
        this.#plainFg = true;
      } else if ((value >= 30 && value <= 37) || (value >= 90 && value <= 97)) {
        this.#plainFg = false;
      } else if (value === 38) {
        this.#plainFg = false;
        at = skipColour(params, at);
      } else if (value === 48 || value === 58) {
        at = skipColour(params, at);
      } else if (value === 7) {
        this.#reverse = true;
      } else if (value === 27) {
        this.#reverse = false;
      }
    }
  }
}

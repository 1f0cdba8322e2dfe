// What an approval card shows, without the DOM: the wait it answers, the
// exact text the action sends and the session it goes to, and that text
// with every character a reader could miss made visible.

/** The session an action that waits for approval acts on. */
export interface ApprovalTarget {
  readonly sessionId: string;
  readonly name: string;
  readonly host: string;
}

/** One wait for the user's answer, and what its card shows. */
export interface Approval {
  readonly requestId: string;
  /** The exact text the action sends: a command line, typed text with its Enter, keys. */
  readonly text: string;
  /** Null when the action names no live session. */
  readonly target: ApprovalTarget | null;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): v is string => typeof v === "string";

function readTarget(value: unknown): ApprovalTarget | null {
  if (!isObj(value)) return null;
  const { sessionId, name, host } = value;
  return str(sessionId) && str(name) && str(host) ? { sessionId, name, host } : null;
}

/** The wait of an announcement (`requestId`, `text`, `target`), or null without a request id. */
export function readApproval(value: unknown): Approval | null {
  if (!isObj(value) || !str(value.requestId)) return null;
  return { requestId: value.requestId, text: str(value.text) ? value.text : "", target: readTarget(value.target) };
}

/** The tools that act on no session: their cards name none. */
const SESSIONLESS = new Set(["list_connections", "list_sessions", "open_connection"]);

/** Whether a card for this tool names the session it acts on (or says that none is open). */
export function namesSession(tool: string): boolean {
  return !SESSIONLESS.has(tool);
}

// Characters that change what a line does or how it reads while showing
// nothing: format controls (bidirectional overrides and isolates, zero
// widths, the word joiner and invisible operators, the byte order mark),
// the line and paragraph separators, the soft hyphen, and C1 controls.
const INVISIBLE = /[\u0080-\u009f\u00ad\u061c\u115f\u1160\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\u3164\ufeff\ufff9-\ufffb]/u;

function codePoint(c: string): string {
  return `[U+${(c.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, "0")}]`;
}

/**
 * The text with its control characters made visible: each line break (CR,
 * LF or CR LF: what a shell or a terminal takes as Enter) becomes "⏎", and
 * a real break follows it unless it ends the text; a tab becomes "⇥", the
 * other C0 controls and DEL their control pictures (␛ for ESC), and the
 * invisible characters above "[U+XXXX]".
 */
export function visibleControls(text: string): string {
  let out = "";
  const chars = [...text];
  chars.forEach((c, i) => {
    if (c === "\n" && chars[i - 1] === "\r") return; // one Enter
    if (c === "\r" || c === "\n") {
      const end = c === "\r" && chars[i + 1] === "\n" ? i + 2 : i + 1;
      out += end < chars.length ? "⏎\n" : "⏎";
    } else if (c === "\t") out += "⇥";
    else if (c < " ") out += String.fromCodePoint(0x2400 + c.charCodeAt(0));
    else if (c === "\x7f") out += "␡";
    else if (INVISIBLE.test(c)) out += codePoint(c);
    else out += c;
  });
  return out;
}

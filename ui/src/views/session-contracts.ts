// What the session tabs, the shared terminal set-up, the session log and
// MultiExec expect of one another. Each side is built in its own module;
// these types are the only thing they share.
import type { MenuEntry } from "../menu.js";
import type { SecretAnswer } from "../core/open-request.js";
import type { Connection } from "../core/types.js";

export type TerminalKind = "ssh" | "serial" | "local";

/**
 * How terminal input reaches the session: "text" as UTF-8; "bytes" for the
 * mouse reports of the default encoding, where each character stands for
 * one byte (never UTF-8 encoded).
 */
export type InputEncoding = "text" | "bytes";

/** What a tab hands to the terminal it builds into its view block. */
export interface TerminalSetup {
  kind: TerminalKind;
  /** The tab's name; "save output" proposes a file name made from it. */
  name: () => string;
  /** Input typed or pasted by the user, after the reconnect offer had its say, or a mouse report. */
  onInput: (data: string, encoding: InputEncoding) => void;
  /** Columns and rows after every change of the terminal's size. */
  onResize: (cols: number, rows: number) => void;
  /** Whether a session is connected (the paste entry is disabled otherwise). */
  connected: () => boolean;
  /** Enter while the reconnect offer is armed. */
  reconnect: () => void;
  /** The line of the reconnect offer; "term.reconnectHint" when absent. */
  reconnectHint?: () => string;
  /** Entries placed before "save output" (the serial tab's break and reconnect). */
  menuGroup?: () => MenuEntry[];
  /** Entries appended at the end of the context menu, built on each right click. */
  menuTail?: () => MenuEntry[];
}

export type LineColour = "grey" | "red" | "yellow";

/** The terminal of one tab (xterm.js with fit and search). */
export interface TerminalView {
  readonly cols: number;
  readonly rows: number;
  /**
   * Session output: through the highlighter into the terminal. `written`
   * gets the chunk's byte count once the terminal has written it (what the
   * tab acknowledges to the back end's flow control).
   */
  output(bytes: Uint8Array, written?: (count: number) => void): void;
  /** Calls `done` once the terminal has parsed everything written so far. */
  flushed(done: () => void): void;
  /** Writes one line of our own (status texts) in a colour, on a line of its own. */
  line(text: string, colour: LineColour): void;
  /** Writes what the tab echoes itself as it is typed (a line-mode terminal). */
  echo(text: string): void;
  /** Whether a line feed in the output also returns the cursor, as for a shell that prints to pipes. */
  convertLineEnds(on: boolean): void;
  /**
   * Writes one line of our own on rows just above the cursor's row, for
   * notices while a session runs: a prompt the cursor sits on stays last.
   */
  note(text: string, colour: LineColour): void;
  /** The session ended: the end line (red error text, or the clean-end text in grey), then the reconnect offer. */
  ended(errorText: string | null, cleanText: string): void;
  /** Arms the reconnect offer (after a failed connect); a second call writes nothing. */
  offer(): void;
  /** What the terminal parses in about a quarter of a second, in bytes, as measured; 0 until measured. */
  window(): number;
  /** Whether the terminal's tab is the visible one. */
  visible(): boolean;
  readonly find: { open(): void; close(): void; isOpen(): boolean };
  focus(): void;
  /** The tab became visible: refit. */
  shown(): void;
  dispose(): void;
}

/** Reporters of one tab's session log. */
export interface TerminalLogEvents {
  started(path: string): void;
  stopped(): void;
  failed(error: unknown): void;
}

/** One tab's session log controller. */
export interface TerminalLogControl {
  enabled(): boolean;
  setEnabled(on: boolean): void;
  restart(): void;
  /**
   * Session output; `taken` gets its byte count once the log has room for
   * it (at once while off). A tab acknowledges a chunk to the back end only
   * when both its terminal has written it and its log has taken it.
   */
  write(bytes: Uint8Array, taken?: (count: number) => void): void;
  dispose(): void;
  /** The log entries of the terminal's context menu. */
  menuEntries(): MenuEntry[];
}

/** One SSH tab as MultiExec sees it. */
export interface MultiExecMember {
  alive(): boolean;
  send(text: string): void;
}

/** The page's one MultiExec. */
export interface MultiExecControl {
  readonly enabled: boolean;
  readonly count: number;
  readonly available: boolean;
  register(member: MultiExecMember): () => void;
  set(on: boolean): void;
  toggle(): void;
  notify(): void;
  subscribe(listener: () => void): () => void;
  broadcast(from: MultiExecMember, text: string): void;
  sendToAll(text: string): void;
}

/** Options given to a session view by the tab manager. */
export interface OpenOptions {
  secret: string | null;
  remember: boolean;
  onConnected: (remembered: boolean) => void;
  onStateChange: () => void;
  relogin?: () => Promise<OpenRequest | null>;
  /**
   * SSH: asks the user for the password that the session wants once it has
   * reached the host and trusted its key; null when cancelled or withdrawn.
   * `hop` ("user@host:port") is the host that asks: the target, or one of
   * its jump hosts.
   */
  askSecret?: (signal: AbortSignal, hop: string) => Promise<SecretAnswer>;
  /** Who started the open: one the assistant started shows no prompt until the user presses Enter in its tab. */
  startedBy?: "user" | "assistant";
  /** Closes the tab (the tab manager's): the user gave up an open that never connected. */
  abandon?: () => void;
}

export interface OpenRequest {
  connection: Connection;
  secret: string | null;
  remember: boolean;
}

export interface SessionTarget {
  sessionId: string | null;
  protocol: "ssh" | "rdp";
  name: string;
}

export interface SshTarget {
  connection: Connection;
  sessionId: string | null;
  cwd: string | null;
  /** Types a text into the tab's terminal and focuses it. */
  send: (text: string) => void;
  /** Whether the session of `sessionId` is still the tab's open session (false once it ended or the tab reconnected). */
  live: () => boolean;
}

/** The handle every session view gives to the tab manager. */
export interface ViewHandle {
  focus(): void;
  shown(): void;
  dispose(): void;
  target?: () => SessionTarget;
  ssh?: () => SshTarget;
}

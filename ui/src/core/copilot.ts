// What the assistant panel shows, without the DOM: the records it reads
// from the back end, the chat log with its approvals and opened outputs,
// and the list of actions run for outside (MCP) clients.
import { readApproval, type Approval } from "./approval.js";
import { readParts, type Part } from "./errors.js";
import { perLocale } from "./format.js";

export type { Approval, ApprovalTarget } from "./approval.js";

export type ToolStatus = "pending" | "running" | "done" | "denied" | "error";

export interface ToolItem {
  readonly id: string;
  readonly tool: string;
  readonly summary: string;
  readonly status: ToolStatus;
  readonly output: string | null;
  readonly source: "copilot" | "mcp";
  /** A command's line as it runs, where the summary's command (as the model wrote it) does not say it. */
  readonly runs?: string;
  /** The command goes to the login shell as it is: the server has no /bin/sh. */
  readonly loginShell?: boolean;
}

export type LogItem =
  | { readonly kind: "user"; readonly text: string }
  | { readonly kind: "assistant"; readonly text: string }
  | ({ readonly kind: "tool" } & ToolItem)
  | { readonly kind: "error"; readonly parts: readonly Part[] };

export type ToolLogItem = Extract<LogItem, { kind: "tool" }>;

export type AgentEvent =
  | { readonly type: "chat"; readonly id: string; readonly title: string }
  | { readonly type: "text"; readonly text: string }
  | { readonly type: "tool"; readonly item: ToolItem }
  | { readonly type: "approval"; readonly toolId: string; readonly approval: Approval }
  | { readonly type: "done" }
  | { readonly type: "error"; readonly parts: readonly Part[] };

const STATUSES: readonly string[] = ["pending", "running", "done", "denied", "error"];

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): v is string => typeof v === "string";

/** A `ToolItem` from JSON, or null when a member is missing or of the wrong kind. */
export function readToolItem(value: unknown): ToolItem | null {
  if (!isObj(value)) return null;
  const { id, tool, summary, status, output, source, runs, loginShell } = value;
  if (!str(id) || !str(tool) || !str(summary) || !str(status) || !STATUSES.includes(status)) return null;
  if (output !== null && output !== undefined && !str(output)) return null;
  return {
    id,
    tool,
    summary,
    status: status as ToolStatus,
    output: output ?? null,
    source: source === "mcp" ? "mcp" : "copilot",
    ...(str(runs) ? { runs } : {}),
    ...(loginShell === true ? { loginShell } : {}),
  };
}

/** One entry of a stored chat, or null when it cannot be read. */
export function readChatItem(value: unknown): LogItem | null {
  if (!isObj(value)) return null;
  if ((value.kind === "user" || value.kind === "assistant") && str(value.text)) return { kind: value.kind, text: value.text };
  if (value.kind === "tool") {
    const item = readToolItem(value);
    return item ? { kind: "tool", ...item } : null;
  }
  return null;
}

/** One message of a turn's channel, or null for anything else. */
export function readAgentEvent(value: unknown): AgentEvent | null {
  if (!isObj(value)) return null;
  switch (value.type) {
    case "chat":
      return str(value.id) ? { type: "chat", id: value.id, title: str(value.title) ? value.title : "" } : null;
    case "text":
      return str(value.text) ? { type: "text", text: value.text } : null;
    case "tool": {
      const item = readToolItem(value.item);
      return item ? { type: "tool", item } : null;
    }
    case "approval": {
      const approval = readApproval(value);
      return approval && str(value.toolId) ? { type: "approval", toolId: value.toolId, approval } : null;
    }
    case "done":
      return { type: "done" };
    case "error":
      return { type: "error", parts: readParts(value.parts) };
    default:
      return null;
  }
}

/**
 * The payload of "agent-approval", in either form the back end may send:
 * with the waiting `item`, or with only its `toolId` (the form of a
 * turn's own approval event); both carry what the card shows.
 */
export function readApprovalRequest(value: unknown): { approval: Approval; toolId: string; item: ToolItem | null } | null {
  const approval = readApproval(value);
  if (!approval || !isObj(value)) return null;
  const item = readToolItem(value.item);
  if (item) return { approval, toolId: item.id, item };
  return str(value.toolId) ? { approval, toolId: value.toolId, item: null } : null;
}

export type ToolIcon = "ssh" | "eye" | "cursor" | "keyboard" | "list" | "play" | "file" | "wrench";

const ICON_RULES: ReadonlyArray<[ToolIcon, readonly string[]]> = [
  ["ssh", ["command", "shell", "exec", "ssh"]],
  ["eye", ["screen", "screenshot", "read_screen"]],
  ["cursor", ["click", "mouse", "move", "scroll"]],
  ["keyboard", ["type", "key"]],
  ["list", ["list", "sessions", "connections"]],
  ["play", ["open", "connect"]],
  ["file", ["file", "sftp", "upload", "download"]],
];

/** The icon of a tool, by the first rule its name matches. */
export function toolIcon(name: string): ToolIcon {
  return ICON_RULES.find(([, words]) => words.some((w) => name.includes(w)))?.[0] ?? "wrench";
}

const UNITS: ReadonlyArray<[Intl.RelativeTimeFormatUnit, number]> = [
  ["year", 31_536_000],
  ["month", 2_592_000],
  ["week", 604_800],
  ["day", 86_400],
  ["hour", 3_600],
  ["minute", 60],
];

const relativeFormat = perLocale((locale) => new Intl.RelativeTimeFormat(locale, { numeric: "auto" }));

/** `updated` relative to `now` (both Unix seconds) in the locale's words. */
export function relativeTime(updated: number, now: number, locale: string): string {
  const d = updated - now;
  const format = relativeFormat(locale);
  for (const [unit, length] of UNITS) {
    if (length <= Math.abs(d)) return format.format(Math.round(d / length), unit);
  }
  return format.format(0, "second");
}

export const DEFAULT_PANEL_WIDTH = 380;

/** The panel's width for a wanted one in a window `windowWidth` pixels wide: 300 wins over the 60 % limit. */
export function panelWidth(wanted: number, windowWidth: number): number {
  return Math.max(300, Math.min(wanted, 900, windowWidth * 0.6));
}

/** What a change of the log asks the view to draw. */
export type LogChange = { readonly op: "all" } | { readonly op: "append"; readonly index: number } | { readonly op: "replace"; readonly index: number };

/**
 * The shown chat: its items, the approvals its tools wait for, and the
 * outputs the user opened or closed.
 *
 * A tool event of the running turn names its entry by id, and only among
 * that turn's entries: a stored chat's cards may carry the ids a model gave
 * (unique only within one of its replies), so an earlier card with the same
 * id is never replaced. Everything else about an entry (its output toggle,
 * its redraw) goes by its place in the log, which never changes.
 */
export class ChatLog {
  items: LogItem[] = [];
  /** Tool id of the running turn to the wait its card answers. */
  readonly pending = new Map<string, Approval>();
  /** Entries the user opened ("+index") or closed ("-index"). */
  readonly #toggled = new Set<string>();
  /** Index of the running turn's first entry; a stored chat's entries lie before it. */
  #turnStart = 0;

  reset(items: LogItem[] = []): LogChange {
    this.items = items;
    this.pending.clear();
    this.#toggled.clear();
    this.#turnStart = items.length;
    return { op: "all" };
  }

  append(item: LogItem): LogChange {
    this.items.push(item);
    return { op: "append", index: this.items.length - 1 };
  }

  /** The user's message opens a new turn: tool events name entries from here on. */
  startTurn(text: string): LogChange {
    this.#turnStart = this.items.length;
    return this.append({ kind: "user", text });
  }

  /** Buffered answer text: extends a trailing answer, else starts one. Null for no text. */
  addText(text: string): LogChange | null {
    if (text === "") return null;
    const last = this.items.length - 1;
    const item = this.items[last];
    if (item?.kind === "assistant") {
      this.items[last] = { kind: "assistant", text: item.text + text };
      return { op: "replace", index: last };
    }
    return this.append({ kind: "assistant", text });
  }

  /** Where the running turn shows the tool of `id`, or -1. */
  indexOfTool(id: string): number {
    for (let i = this.#turnStart; i < this.items.length; i++) {
      const item = this.items[i]!;
      if (item.kind === "tool" && item.id === id) return i;
    }
    return -1;
  }

  /** A tool item replaces its earlier state where it stands, else joins the end. */
  putTool(item: ToolItem): LogChange {
    if (item.status !== "pending") this.pending.delete(item.id);
    const at = this.indexOfTool(item.id);
    if (at < 0) return this.append({ kind: "tool", ...item });
    this.items[at] = { kind: "tool", ...item };
    return { op: "replace", index: at };
  }

  /** Records an approval wait; answers the card to redraw, or null when the tool is not shown. */
  setApproval(toolId: string, approval: Approval): LogChange | null {
    this.pending.set(toolId, approval);
    const at = this.indexOfTool(toolId);
    return at < 0 ? null : { op: "replace", index: at };
  }

  /** The wait that the card at `index` answers, when it is the running turn's and still waits. */
  approvalAt(index: number): Approval | null {
    const item = this.items[index];
    if (item?.kind !== "tool" || item.status !== "pending" || index < this.#turnStart) return null;
    return this.pending.get(item.id) ?? null;
  }

  /** Whether some wait names a tool shown in the log. */
  waiting(): boolean {
    for (const id of this.pending.keys()) if (this.indexOfTool(id) >= 0) return true;
    return false;
  }

  /** The output of the card at `index` is open when the user opened it, or for an error the user did not close. */
  outputOpen(index: number): boolean {
    return outputOpen(this.#toggled, String(index), this.items[index]);
  }

  toggleOutput(index: number): void {
    toggle(this.#toggled, String(index), this.outputOpen(index));
  }
}

function outputOpen(toggled: ReadonlySet<string>, key: string, item: LogItem | ToolItem | undefined): boolean {
  if (toggled.has(`+${key}`)) return true;
  return item !== undefined && "status" in item && item.status === "error" && !toggled.has(`-${key}`);
}

function toggle(toggled: Set<string>, key: string, open: boolean): void {
  toggled.delete(open ? `+${key}` : `-${key}`);
  toggled.add(open ? `-${key}` : `+${key}`);
}

export interface ActivityEntry {
  readonly item: ToolItem;
  readonly approval: Approval | null;
}

/**
 * Finished actions the activity list keeps: an outside client may run
 * actions without end, and each keeps its output; past this many the oldest
 * finished ones leave the list. Waiting and running actions always stay.
 */
export const ACTIVITY_KEPT = 200;

const finished = (item: ToolItem) => item.status !== "pending" && item.status !== "running";
/** What "Clear finished" drops: an action that neither waits nor runs. */
const isFinished = (entry: ActivityEntry) => entry.approval === null && finished(entry.item);

/** Actions run for outside clients, oldest first; an entry holds its wait while it waits. */
export class ActivityList {
  readonly #entries = new Map<string, ActivityEntry>();
  /** Entries whose output the user opened ("+id") or closed ("-id"); their ids are unique ("mcp-" and a UUID). */
  readonly #toggled = new Set<string>();

  get size(): number {
    return this.#entries.size;
  }

  get(id: string): ActivityEntry | undefined {
    return this.#entries.get(id);
  }

  /** Re-inserts the item as the newest; it keeps a wait only while pending. */
  add(item: ToolItem, approval: Approval | null = null): void {
    const had = this.#entries.get(item.id)?.approval ?? null;
    this.#entries.delete(item.id);
    this.#entries.set(item.id, { item, approval: item.status === "pending" ? (approval ?? had) : null });
    if (finished(item)) this.#dropOldestFinished();
  }

  /** Past ACTIVITY_KEPT finished entries, the oldest leave (the list is at most that long plus what waits or runs). */
  #dropOldestFinished(): void {
    let over = -ACTIVITY_KEPT;
    for (const entry of this.#entries.values()) if (isFinished(entry)) over++;
    for (const [id, entry] of this.#entries) {
      if (over <= 0) break;
      if (!isFinished(entry)) continue;
      this.#remove(id);
      over--;
    }
  }

  #remove(id: string): void {
    this.#entries.delete(id);
    this.#toggled.delete(`+${id}`);
    this.#toggled.delete(`-${id}`);
  }

  /** The output of an entry is open when the user opened it, or for an error the user did not close. */
  outputOpen(id: string): boolean {
    return outputOpen(this.#toggled, id, this.#entries.get(id)?.item);
  }

  toggleOutput(id: string): void {
    toggle(this.#toggled, id, this.outputOpen(id));
  }

  /** Takes an entry out (its tool showed up in the chat log); answers it. */
  take(id: string): ActivityEntry | undefined {
    const entry = this.#entries.get(id);
    this.#remove(id);
    return entry;
  }

  /** The entry's wait was answered: it keeps its place without one. */
  answered(id: string): void {
    const entry = this.#entries.get(id);
    if (entry) this.#entries.set(id, { item: entry.item, approval: null });
  }

  /** Records a wait for an entry that is listed; false when none is. */
  setApproval(id: string, approval: Approval): boolean {
    const entry = this.#entries.get(id);
    if (!entry || entry.item.status !== "pending") return false;
    this.#entries.set(id, { item: entry.item, approval });
    return true;
  }

  /** Drops what no longer waits and no longer runs. */
  clearFinished(): void {
    for (const [id, entry] of this.#entries) if (isFinished(entry)) this.#remove(id);
  }

  newestFirst(): ActivityEntry[] {
    return [...this.#entries.values()].reverse();
  }
}

/**
 * An action reported outside a turn ("agent-approval", "agent-activity"):
 * a tool of the shown chat is updated there, anything else goes to the
 * activity list. Answers where it went.
 */
export function routeActivity(log: ChatLog, activity: ActivityList, item: ToolItem, approval: Approval | null): { to: "chat"; change: LogChange } | { to: "activity" } {
  if (log.indexOfTool(item.id) >= 0) {
    if (approval !== null) log.pending.set(item.id, approval);
    return { to: "chat", change: log.putTool(item) };
  }
  activity.add(item, approval);
  return { to: "activity" };
}

/**
 * A tool item of the shown turn arrived: when the same action was listed
 * as outside activity (its approval reached the page first), it leaves
 * that list and its wait moves to the chat.
 */
export function adoptActivity(log: ChatLog, activity: ActivityList, item: ToolItem): boolean {
  const entry = activity.take(item.id);
  if (!entry) return false;
  if (entry.approval !== null && item.status === "pending" && !log.pending.has(item.id)) log.pending.set(item.id, entry.approval);
  return true;
}

export interface ChatSummary {
  readonly id: string;
  readonly title: string;
  readonly updated: number;
  readonly connection: string | null;
  readonly items: number;
}

/** The stored chats, newest `updated` first; entries that cannot be read are left out. */
export function readChatSummaries(value: unknown): ChatSummary[] {
  if (!Array.isArray(value)) return [];
  const out: ChatSummary[] = [];
  for (const v of value) {
    if (!isObj(v) || !str(v.id)) continue;
    out.push({
      id: v.id,
      title: str(v.title) ? v.title : "",
      updated: typeof v.updated === "number" ? v.updated : 0,
      connection: str(v.connection) ? v.connection : null,
      items: typeof v.items === "number" ? v.items : 0,
    });
  }
  return out.sort((a, b) => b.updated - a.updated);
}

/** A stored chat: its id and readable items. */
export function readChatView(value: unknown): { id: string; items: LogItem[] } | null {
  if (!isObj(value) || !str(value.id) || !Array.isArray(value.items)) return null;
  return { id: value.id, items: value.items.map(readChatItem).filter((i): i is LogItem => i !== null) };
}

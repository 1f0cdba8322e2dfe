// The page's only connection to the program around it: command invocation,
// channels, application events and the services of the shell (dialogs,
// clipboard, version, download folder). Nothing else in the page touches
// the message handler or the dispatch hooks.

interface QarnHandler {
  postMessage(text: string): Promise<unknown>;
}

type ChannelHandler = (data: Uint8Array | string) => void;

interface QarnWindow {
  webkit?: { messageHandlers?: { qarn?: QarnHandler } };
  __qarnChannels?: Map<number, ChannelHandler>;
  __qarnChannelDispatch?: (id: number | string, data: Uint8Array | string) => void;
  __qarnEventDispatch?: (name: string, payload: string) => void;
}

const page = globalThis as unknown as QarnWindow;
const CHANNEL_MARK = "__qarn_channel__:";

/** The rejection of an invocation: the back end's error value, as sent. */
export class InvokeRejection {
  constructor(readonly value: unknown) {}
}

function parseJson(text: string): unknown {
  return text === "" ? null : JSON.parse(text);
}

/**
 * Invokes a command by name. Resolves with its JSON result; rejects with an
 * `InvokeRejection` holding the back end's error value (an object with
 * `parts`, or a plain text).
 */
export async function invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
  const handler = page.webkit?.messageHandlers?.qarn;
  if (!handler) throw new InvokeRejection("The application shell is not available");
  let reply: unknown;
  try {
    reply = await handler.postMessage(`${command}\n${JSON.stringify(args)}`);
  } catch (err) {
    throw new InvokeRejection(err instanceof Error ? err.message : String(err));
  }
  const text = typeof reply === "string" ? reply : "";
  const body = text.slice(1);
  let value: unknown;
  try {
    value = parseJson(body);
  } catch {
    throw new InvokeRejection(`Unreadable reply to ${command}`);
  }
  if (text.startsWith("1")) return value as T;
  throw new InvokeRejection(text.startsWith("0") ? value : `Unreadable reply to ${command}`);
}

function channels(): Map<number, ChannelHandler> {
  page.__qarnChannels ??= new Map();
  return page.__qarnChannels;
}

let nextChannelId = 1;

/**
 * A per-call channel: pass it as a command argument; the back end's messages
 * reach `onMessage` in the order sent. Binary messages arrive as Uint8Array,
 * JSON messages as their parsed value. `close` stops delivery and ends what
 * the back end runs on the channel.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onMessage: (message: T) => void;

  constructor(onMessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onMessage = onMessage;
    channels().set(this.id, (data) => {
      if (typeof data === "string") {
        let value: unknown;
        try {
          value = JSON.parse(data);
        } catch {
          return;
        }
        this.onMessage(value as T);
      } else {
        this.onMessage(data as T);
      }
    });
  }

  /**
   * Stops delivery and tells the back end that nobody listens any more: a
   * session on this channel is closed, and an open still connecting is
   * given up at once. Fire and forget; a second close does nothing.
   */
  close(): void {
    if (!channels().delete(this.id)) return;
    invoke("shell:channel.close", { channel: this }).catch(() => {});
  }

  /**
   * Acknowledges that the page has consumed `count` more units of this
   * channel's flow-controlled output (a terminal: output bytes written), so
   * the session behind it may read on. `window`, when above 0, is what the
   * page parses in about a quarter of a second (the back end sizes the
   * output on the way by it). Fire and forget; failures are dropped.
   */
  ack(count: number, window = 0): void {
    if (!(count > 0)) return;
    const args = window > 0 ? { channel: this, bytes: count, window: Math.floor(window) } : { channel: this, bytes: count };
    invoke("shell:channel.ack", args).catch(() => {});
  }

  toJSON(): string {
    return `${CHANNEL_MARK}${this.id}`;
  }
}

/** A channel of any message type, as a command argument. */
export type AnyChannel = Channel<never>;

const eventListeners = new Map<string, Set<(event: { payload: unknown }) => void>>();

function installDispatch(): void {
  page.__qarnChannelDispatch = (id, data) => {
    const handler = channels().get(Number(id));
    if (handler) handler(data);
  };
  page.__qarnEventDispatch = (name, payloadText) => {
    const set = eventListeners.get(name);
    if (!set || set.size === 0) return;
    let payload: unknown;
    try {
      payload = parseJson(payloadText);
    } catch {
      return;
    }
    for (const listener of [...set]) listener({ payload });
  };
}

installDispatch();

/** Listens to a named application event; answers the function that stops it. */
export function listen<T = unknown>(name: string, handler: (event: { payload: T }) => void): () => void {
  let set = eventListeners.get(name);
  if (!set) {
    set = new Set();
    eventListeners.set(name, set);
  }
  const listener = handler as (event: { payload: unknown }) => void;
  set.add(listener);
  return () => {
    set.delete(listener);
  };
}

export type MessageKind = "info" | "warning" | "error";

/** Shows the native message dialog; does not wait for it to close. */
export async function message(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<void> {
  await invoke("shell:dialog.message", { title: options.title ?? "Qarnview", message: text, kind: options.kind ?? "info" });
}

/** Native OK / Cancel question; answers whether OK was chosen. */
export async function ask(
  text: string,
  options: { title?: string; okLabel?: string; cancelLabel?: string } = {},
): Promise<boolean> {
  const answer = await invoke<unknown>("shell:dialog.ask", { title: options.title ?? "Qarnview", message: text, ...labels(options) });
  return answer === true;
}

function labels(options: { okLabel?: string; cancelLabel?: string }): object {
  const out: Record<string, string> = {};
  if (options.okLabel !== undefined) out.okLabel = options.okLabel;
  if (options.cancelLabel !== undefined) out.cancelLabel = options.cancelLabel;
  return out;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: FileFilter[];
}

/** Native open dialog: null, a path, or a list of paths when `multiple`. */
export function openDialog(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invoke("shell:dialog.open", options);
}

/** Native save dialog: null or the chosen path. */
export function saveDialog(options: { title?: string; defaultPath?: string; filters?: FileFilter[] } = {}): Promise<string | null> {
  return invoke("shell:dialog.save", options);
}

export function readClipboardText(): Promise<string | null> {
  return invoke("shell:clipboard.readText", {});
}

export async function writeClipboardText(text: string): Promise<void> {
  await invoke("shell:clipboard.writeText", { text });
}

export function appVersion(): Promise<string> {
  return invoke("shell:app.version", {});
}

export function downloadDir(): Promise<string> {
  return invoke("shell:path.download", {});
}

/** The page's alert: the native message dialog, not waited for; failures are dropped. */
export function alertText(text: string): void {
  message(text, { kind: "info" }).catch(() => {});
}

/** The page's confirmation: false when the dialog cannot be shown. */
export function confirmText(text: string): Promise<boolean> {
  return ask(text).catch(() => false);
}

/** Opens the product's download page in the desktop's browser; the shell refuses every other address. */
export async function openUrl(url: string): Promise<void> {
  try {
    await invoke("shell:opener.openUrl", { url });
  } catch (err) {
    throw new Error(err instanceof InvokeRejection ? String(err.value) : String(err), { cause: err });
  }
}

// What a remote desktop tab does, without the DOM: connecting (again with
// a changed certificate accepted, when the user says so), taking the
// session's frames, sending input once per display frame, offering the
// local clipboard on the user's action, following the tab's size, and the
// texts of its status and statistics. The view hands in the canvas, the
// toolbar, the clock and the commands; tests hand in fakes.
import { RDP_TEXTS } from "../texts/rdp.js";
import { BackendError, errorText, formatParts, type Part } from "./errors.js";
import type { SessionEvent } from "./frames.js";
import { currentLocale, translator } from "./i18n.js";
import {
  InputQueue, ctrlAltDel, followsTab, openSize, resizeTarget, wheelRecords, type FrameScheduler, type RdpInput, type Size,
} from "./rdp-input.js";
import { scancodeOf } from "./rdp-keys.js";
import type { Connection } from "./types.js";

const t = translator(RDP_TEXTS);
const ignore = () => {};

export const RESIZE_DELAY_MS = 400;
export const STATS_EVERY_MS = 1000;

/** The session's event channel as the tab uses it. */
export interface EventChannel {
  /** Tells the back end that `count` more units of its output were taken. */
  ack(count: number): void;
  close(): void;
}

export interface OpenArgs {
  secret: string | null;
  remember: boolean;
  width: number;
  height: number;
  channel: EventChannel;
  acceptNewCertificate: boolean;
}

/** The back-end commands of one tab (its connection is bound in). */
export interface RdpCommands {
  channel(handler: (event: SessionEvent) => void): EventChannel;
  open(args: OpenArgs): Promise<string>;
  input(sessionId: string, inputs: RdpInput[]): Promise<unknown>;
  resize(sessionId: string, width: number, height: number): Promise<unknown>;
  clipboard(sessionId: string, text: string): Promise<unknown>;
  close(sessionId: string): Promise<unknown>;
}

/** The canvas. */
export interface RdpSurface {
  size(): Size;
  setSize(size: Size): void;
  /** Paints one rectangle of RGBA pixels (with `runs`, their runs); false when they do not fill the rectangle. */
  draw(x: number, y: number, width: number, height: number, rgba: Uint8Array, runs: boolean): boolean;
  focus(): void;
}

/** The texts of the toolbar. */
export interface RdpToolbar {
  status(text: string, error: boolean): void;
  accept(visible: boolean): void;
  stats(text: string): void;
  /** The toolbar's tooltip: the last notice of the session (a pinned certificate, a password not remembered). */
  notice(text: string): void;
}

/** Timers and display frames (the page's, or a test's). `clear` ends either kind of timer. */
export interface RdpClock {
  frame: FrameScheduler;
  later(fn: () => void, ms: number): unknown;
  every(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface RdpClipboard {
  read(): Promise<string | null>;
  write(text: string): Promise<unknown>;
}

export interface RdpSessionDeps {
  commands: RdpCommands;
  surface: RdpSurface;
  toolbar: RdpToolbar;
  clock: RdpClock;
  clipboard: RdpClipboard;
  /** The stage's inner size in CSS pixels. */
  stage: () => Size;
  log: (text: string) => void;
}

export interface RdpOpenOptions {
  secret: string | null;
  remember: boolean;
  onConnected: (remembered: boolean) => void;
  onStateChange: () => void;
}

/** The statistics text: frames and MB of one second, and the desktop's size. */
export function statsText(frames: number, bytes: number, size: Size, locale: string): string {
  const rate = new Intl.NumberFormat(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(bytes / 1024 / 1024);
  return `${frames} fps · ${rate} MB/s · ${size.width}×${size.height}`;
}

const utf8 = new TextEncoder();

/** Key positions that paste on the remote side: the local clipboard is offered before they go out. */
function pastes(code: string, ctrl: boolean, shift: boolean): boolean {
  return (code === "KeyV" && ctrl) || (code === "Insert" && shift);
}

/** One connect attempt and its channel. */
interface Attempt {
  channel: EventChannel;
  ended: boolean;
}

export class RdpSessionTab {
  #sessionId: string | null = null;
  #everId: string | null = null;
  #closed = false;
  #disposed = false;
  #announced = false;
  #attempt: Attempt | null = null;
  readonly #queue: InputQueue;
  #frames = 0;
  #bytes = 0;
  #lastClip: string | null = null;
  #lastSize: Size | null = null;
  #resizeTimer: unknown = null;
  readonly #statsTimer: unknown;
  #status: () => string = () => "";
  #statusError = false;
  #notice: readonly Part[] | null = null;
  /**
   * The typed secret (null: none was typed). It goes to the first open and
   * is dropped once that has answered, unless the server's certificate
   * changed: then the accept button's reconnect needs it, until that answers.
   */
  #secret: string | null;
  readonly #typed: boolean;
  readonly #remember: boolean;
  /** The hooks of the open options; the options themselves hold the secret and are not kept. */
  readonly #hooks: Pick<RdpOpenOptions, "onConnected" | "onStateChange">;
  #acceptOffered = false;

  constructor(
    private readonly connection: Connection,
    options: RdpOpenOptions,
    private readonly deps: RdpSessionDeps,
  ) {
    this.#secret = options.secret;
    this.#typed = options.secret !== null;
    this.#remember = options.remember;
    this.#hooks = { onConnected: options.onConnected, onStateChange: options.onStateChange };
    this.#queue = new InputQueue(deps.clock.frame, (records) => {
      const id = this.#live();
      if (id) deps.commands.input(id, records).catch(ignore);
    });
    this.#renderStats();
    this.#statsTimer = deps.clock.every(() => this.#renderStats(), STATS_EVERY_MS);
    void this.#connect(false);
  }

  get follows(): boolean {
    return followsTab(this.connection.rdp);
  }

  /** The session id while connected, else null. */
  get sessionId(): string | null {
    return this.#live();
  }

  get closed(): boolean {
    return this.#closed;
  }

  /** Re-renders the texts built here (after a change of language). */
  renderTexts(): void {
    this.deps.toolbar.status(this.#status(), this.#statusError);
    if (this.#notice) this.deps.toolbar.notice(formatParts(this.#notice));
  }

  /** The accept button: connect again, replacing the pinned certificate. */
  acceptCertificate(): void {
    if (this.#disposed || !this.#closed || !this.#acceptOffered) return;
    void this.#connect(true);
  }

  // ---- input ----

  pointerMove(at: { x: number; y: number }): void {
    this.#input({ type: "mouseMove", x: at.x, y: at.y });
  }

  pointerButton(at: { x: number; y: number }, button: number, pressed: boolean): void {
    if (pressed) this.deps.surface.focus();
    this.#input({ type: "mouseMove", x: at.x, y: at.y }, { type: "mouseButton", button, pressed });
  }

  wheel(deltaX: number, deltaY: number): void {
    this.#input(...wheelRecords(deltaX, deltaY));
  }

  /** A key went down or up on the canvas; answers whether it is the remote desktop's (its default is then suppressed). */
  key(code: string, pressed: boolean, mods: { ctrl: boolean; shift: boolean }): boolean {
    const scancode = scancodeOf(code);
    if (scancode === null) return false;
    if (pressed && pastes(code, mods.ctrl, mods.shift) && this.#live()) this.#queue.holdUntil(this.offerClipboard());
    this.#input({ type: "key", scancode, pressed });
    return true;
  }

  ctrlAltDel(): void {
    this.#input(...ctrlAltDel());
    this.deps.surface.focus();
  }

  /** The canvas lost the focus: nothing may stay held on the server. */
  focusLost(): void {
    this.#input({ type: "releaseAll" });
  }

  /** The canvas gained the focus; the clipboard is offered only when the user brought it there. */
  focusGained(byUser: boolean): void {
    if (byUser) void this.offerClipboard();
  }

  /**
   * Offers the local clipboard text to the server when it is not empty and
   * not the text both sides know already. Settles once the offer is on its
   * way (or there is none); read failures are ignored.
   */
  async offerClipboard(): Promise<void> {
    if (!this.#live()) return;
    let text: string | null;
    try {
      text = await this.deps.clipboard.read();
    } catch {
      return;
    }
    const id = this.#live();
    if (!id || !text || text === this.#lastClip) return;
    this.#lastClip = text;
    this.deps.commands.clipboard(id, text).catch(ignore);
  }

  // ---- size ----

  /** The stage changed its size: ask for a matching desktop once it has kept still for a moment. */
  stageChanged(): void {
    if (!this.follows || this.#disposed) return;
    if (this.#resizeTimer !== null) this.deps.clock.clear(this.#resizeTimer);
    this.#resizeTimer = this.deps.clock.later(() => {
      this.#resizeTimer = null;
      this.#fit();
    }, RESIZE_DELAY_MS);
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    this.#closed = true;
    this.#secret = null;
    this.#queue.clear();
    this.deps.clock.clear(this.#statsTimer);
    if (this.#resizeTimer !== null) this.deps.clock.clear(this.#resizeTimer);
    this.#resizeTimer = null;
    this.#attempt?.channel.close();
    if (this.#everId) this.deps.commands.close(this.#everId).catch(ignore);
  }

  // ---- internals ----

  #live(): string | null {
    return this.#closed || this.#disposed ? null : this.#sessionId;
  }

  #input(...records: RdpInput[]): void {
    if (!this.#live()) return;
    this.#queue.push(...records);
  }

  #fit(): void {
    const id = this.#live();
    if (!id || !this.follows) return;
    const size = resizeTarget(this.deps.stage(), this.#lastSize);
    if (!size) return;
    this.#lastSize = size;
    this.deps.commands.resize(id, size.width, size.height).catch(ignore);
  }

  #setStatus(text: () => string, error: boolean): void {
    this.#status = text;
    this.#statusError = error;
    this.deps.toolbar.status(text(), error);
  }

  #renderStats(): void {
    this.deps.toolbar.stats(statsText(this.#frames, this.#bytes, this.deps.surface.size(), currentLocale()));
    this.#frames = 0;
    this.#bytes = 0;
  }

  async #connect(accept: boolean): Promise<void> {
    this.#closed = false;
    this.#announced = false;
    this.#sessionId = null;
    this.deps.toolbar.accept(false);
    this.#acceptOffered = false;
    const target = `${this.connection.host}:${this.connection.port}`;
    this.#setStatus(() => t("rdp.connecting", { target }), false);

    this.#attempt?.channel.close();
    const attempt: Attempt = { channel: this.deps.commands.channel((event) => this.#event(attempt, event)), ended: false };
    this.#attempt = attempt;
    const size = openSize(this.connection.rdp, this.deps.stage());
    this.deps.surface.setSize(size);
    this.#lastSize = size;
    const remember = this.#remember;
    let id: string;
    try {
      id = await this.deps.commands.open({ secret: this.#secret, remember, ...size, channel: attempt.channel, acceptNewCertificate: accept });
    } catch (err) {
      if (this.#disposed || attempt !== this.#attempt) return;
      this.#closed = true;
      attempt.ended = true;
      attempt.channel.close();
      const error = BackendError.from(err);
      // No typed secret: the back end used the saved one. An empty typed one is typed all the same.
      const key = this.#typed ? "rdp.connectFailed" : "rdp.connectFailedVault";
      this.#setStatus(() => t(key, { error: errorText(error) }), true);
      this.#acceptOffered = error.has("rdp.certChanged");
      if (!this.#acceptOffered) this.#secret = null;
      this.deps.toolbar.accept(this.#acceptOffered);
      return;
    }
    this.#secret = null;
    if (this.#disposed || attempt !== this.#attempt) {
      this.deps.commands.close(id).catch(ignore);
      return;
    }
    this.#everId = id;
    if (attempt.ended) return;
    this.#sessionId = id;
    this.#hooks.onConnected(remember);
    this.#hooks.onStateChange();
    this.#fit();
  }

  #event(attempt: Attempt, event: SessionEvent): void {
    if (this.#disposed || attempt !== this.#attempt || attempt.ended) return;
    switch (event.kind) {
      case "desktopSize":
        this.#desktopSize(event);
        break;
      case "frame":
        if (this.deps.surface.draw(event.x, event.y, event.width, event.height, event.rgba, event.runs)) {
          this.#frames += 1;
          this.#bytes += event.rgba.length;
        }
        // The back end counts a frame in its RGBA bytes, however it travelled.
        attempt.channel.ack(event.runs ? event.width * event.height * 4 : event.rgba.length);
        break;
      case "clipboard":
        this.#lastClip = event.text;
        this.deps.clipboard.write(event.text).catch(ignore);
        // The back end counts the server's text against the page's room as its UTF-8 bytes.
        attempt.channel.ack(utf8.encode(event.text).length);
        break;
      case "notice":
        this.#notice = event.parts;
        this.deps.toolbar.notice(event.text);
        this.deps.log(`[rdp] ${event.text}`);
        break;
      case "closed":
        this.#ended(attempt, event.parts, event.error);
        break;
      default:
        break;
    }
  }

  #desktopSize(size: Size): void {
    const now = this.deps.surface.size();
    if (now.width !== size.width || now.height !== size.height) this.deps.surface.setSize({ width: size.width, height: size.height });
    this.#lastSize = { width: size.width, height: size.height };
    if (this.#announced) return;
    this.#announced = true;
    this.#setStatus(() => t("rdp.connected"), false);
    this.deps.surface.focus();
  }

  #ended(attempt: Attempt, parts: readonly Part[], error: string | null): void {
    attempt.ended = true;
    attempt.channel.close();
    this.#closed = true;
    this.#sessionId = null;
    this.#queue.clear();
    this.#hooks.onStateChange();
    if (error === null) this.#setStatus(() => t("rdp.closed"), true);
    else this.#setStatus(() => t("rdp.closedError", { error: formatParts(parts) }), true);
  }
}

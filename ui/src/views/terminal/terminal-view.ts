// The terminal every terminal tab builds into its view block: xterm.js with
// the fit and search add-ons, output through the highlighter, our own status
// lines, the reconnect offer, command marks, the keys and the context menu.
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { OutputHighlighter } from "../../core/highlighter.js";
import { FLOOD_BACKLOG, type FramePacer } from "../../core/frame-pacer.js";
import { OutputPool } from "../../core/output-pool.js";
import { ParseRate } from "../../core/parse-rate.js";
import { WriteQueue } from "../../core/write-queue.js";
import { translator } from "../../core/i18n.js";
import { PREF, readPref } from "../../core/prefs.js";
import { aboveCursor, coloured, isCommandLine, logicalLine, ReconnectOffer } from "../../core/terminal-text.js";
import { Disposable } from "../../disposable.js";
import { el } from "../../dom.js";
import { showContextMenu } from "../../menu.js";
import { TERM_TEXTS } from "../../texts/term.js";
import type { LineColour, TerminalSetup, TerminalView } from "../session-contracts.js";
import { FindBar } from "./find-bar.js";
import { TERMINAL_OPTIONS } from "./options.js";
import { DEFAULT_RENDERER, paceFrames, Renderers, type RendererKind } from "./renderer.js";
import { copySelection, menuEntries, pasteClipboard, takePasteEvent } from "./terminal-actions.js";

const t = translator(TERM_TEXTS);

/** Whether the highlight preference is on (on unless it holds "0"). */
export function highlightPreferred(): boolean {
  return readPref(PREF.terminalHighlight) !== "0";
}

class TermView extends Disposable implements TerminalView {
  readonly term: Terminal;
  readonly highlighter = new OutputHighlighter(highlightPreferred());
  readonly #pool = new OutputPool();
  readonly #fit = new FitAddon();
  readonly #search = new SearchAddon();
  readonly #host = el("div", "terminal-host");
  readonly #screen = el("div", "terminal-screen");
  readonly #offer: ReconnectOffer;
  readonly #findBar: FindBar | null;
  #atLineStart = true;
  readonly #writes: WriteQueue;
  readonly #rate = new ParseRate();
  readonly #renderers: Renderers;
  #pacer: FramePacer | null = null;
  /** Bytes (or characters) the terminal has parsed, counting up. */
  #parsed = 0;
  /**
   * For benchmarks that compare with the unpaced, fixed-marks behaviour:
   * `window` overrides the measured window (a large one gives the back end's
   * full marks), `pacing` off draws every frame the terminal asks for.
   */
  readonly tuning: { window: number | null; pacing: boolean } = { window: null, pacing: true };

  constructor(
    block: HTMLElement,
    readonly setup: TerminalSetup,
  ) {
    super();
    this.term = new Terminal(TERMINAL_OPTIONS);
    this.term.loadAddon(this.#fit);
    this.term.loadAddon(this.#search);
    this.#writes = new WriteQueue(this.term, this.#pool, undefined, {
      now: () => performance.now(),
      parsed: (size, ms) => {
        this.#parsed += size;
        this.#rate.sample(size, ms);
      },
      idle: () => this.#pacer?.settle(),
      background: () => !this.visible(),
    });
    this.#renderers = new Renderers(this.term);
    this.register(() => this.term.dispose());
    this.register(() => this.#writes.clear());
    this.#offer = new ReconnectOffer((text) => this.line(text, "grey"), () => setup.reconnectHint?.() ?? t("term.reconnectHint"), () => setup.reconnect());
    this.term.write("\x1b[?1047l");

    this.#host.append(this.#screen);
    // Window tests and the throughput benchmark reach the terminal through its host element.
    Object.defineProperty(this.#host, "qarnTerminal", { value: this });
    block.append(this.#host);
    this.register(() => this.#host.remove());
    this.term.open(this.#screen);
    this.#pacer = paceFrames(this.term, () => this.tuning.pacing && this.#writes.backlog >= FLOOD_BACKLOG, () => this.#parsed);
    this.register(() => this.#pacer?.dispose());
    this.#renderers.use(DEFAULT_RENDERER);
    this.register(() => this.#renderers.dispose());
    this.#findBar = setup.kind === "local" ? null : new FindBar(block, this.#host, this.term, this.#search);
    if (this.#findBar) this.register(() => this.#findBar?.dispose());

    this.#wire();
    this.#refit();
  }

  get cols(): number {
    return this.term.cols;
  }

  get rows(): number {
    return this.term.rows;
  }

  readonly find = {
    open: () => this.#findBar?.open(),
    close: () => this.#findBar?.close(),
    isOpen: () => this.#findBar?.isOpen() ?? false,
  };

  output(bytes: Uint8Array, written?: (count: number) => void): void {
    const count = bytes.length;
    const out = this.highlighter.process(bytes, this.#pool.take);
    // A coloured copy goes back to the pool once nothing reads it.
    this.#write(out, written ? () => written(count) : undefined, out === bytes ? undefined : out);
  }

  window(): number {
    return this.tuning.window ?? this.#rate.window();
  }

  /** The renderer drawing now, and how often WebGL was given up (read by window tests and benchmarks). */
  renderer(): { kind: RendererKind; fallbacks: number } {
    return { kind: this.#renderers.kind, fallbacks: this.#renderers.fallbacks };
  }

  /** Switches the renderer (benchmarks and window tests); answers the one in use afterwards. */
  useRenderer(kind: RendererKind): RendererKind {
    return this.#renderers.use(kind);
  }

  /** Calls `done` once the terminal has parsed everything written so far. */
  flushed(done: () => void): void {
    this.#writes.push({ data: "", done });
  }

  line(text: string, colour: LineColour): void {
    this.#write(`${this.#atLineStart ? "" : "\r\n"}${coloured(text, colour)}\r\n`);
  }

  echo(text: string): void {
    this.#write(text);
  }

  convertLineEnds(on: boolean): void {
    this.term.options.convertEol = on;
  }

  note(text: string, colour: LineColour): void {
    // The cursor ends where it was: whether it is at a line's start stays as it was.
    const atLineStart = this.#atLineStart;
    this.#write(aboveCursor(text, colour, this.term.cols));
    this.#atLineStart = atLineStart;
  }

  ended(errorText: string | null, cleanText: string): void {
    this.#write("\r\n");
    if (errorText !== null) this.line(t("term.closedError", { error: errorText }), "red");
    else this.line(cleanText, "grey");
    this.offer();
  }

  offer(): void {
    this.#offer.offer();
  }

  visible(): boolean {
    return this.#host.isConnected && this.#host.getClientRects().length > 0;
  }

  focus(): void {
    this.term.focus();
  }

  shown(): void {
    this.#refit();
  }

  /** Output handed to the terminal and not yet parsed, with what waits here (read by window tests and benchmarks). */
  backlog(): number {
    return this.#writes.backlog;
  }

  /** Every row of the buffer, scrollback and screen. */
  bufferLines(): string[] {
    const buffer = this.term.buffer.active;
    const lines: string[] = [];
    for (let row = 0; row < buffer.length; row++) lines.push(buffer.getLine(row)?.translateToString(true) ?? "");
    return lines;
  }

  #write(data: string | Uint8Array, done?: () => void, spare?: Uint8Array): void {
    if (data.length === 0) {
      done?.(); // nothing to parse (the decoder keeps a split character)
      return;
    }
    this.#atLineStart = typeof data === "string" ? data.endsWith("\n") : data[data.length - 1] === 0x0a;
    this.#writes.push({ data, done, spare });
  }

  #refit(): void {
    if (!this.visible()) return;
    try {
      this.#fit.fit();
    } catch {
      // A host without a size yet: the next resize fits it.
    }
    this.#findBar?.place();
  }

  #wire(): void {
    const data = this.term.onData((input) => this.#onInput(input));
    // Mouse reports in the default encoding come this way: one byte per character.
    const binary = this.term.onBinary((input) => this.setup.onInput(input, "bytes"));
    const resize = this.term.onResize(({ cols, rows }) => this.setup.onResize(cols, rows));
    this.register(() => {
      data.dispose();
      binary.dispose();
      resize.dispose();
    });
    const observer = new ResizeObserver(() => this.#refit());
    observer.observe(this.#host);
    this.register(() => observer.disconnect());
    this.term.attachCustomKeyEventHandler((event) => this.#onKey(event));
    this.listen(this.#host, "paste", (event) => takePasteEvent(this, event as ClipboardEvent), { capture: true });
    this.listen(this.#host, "contextmenu", (event) => {
      const mouse = event as MouseEvent;
      mouse.preventDefault();
      showContextMenu(mouse.clientX, mouse.clientY, menuEntries(this));
    });
  }

  #onInput(input: string): void {
    if (this.#offer.key(input)) return;
    if (input.includes("\r")) this.#markCommand();
    this.setup.onInput(input, "text");
  }

  /** Keys taken before the terminal sees them; false keeps them from the terminal. */
  #onKey(event: KeyboardEvent): boolean {
    if (event.type !== "keydown" || !event.ctrlKey || event.altKey || event.metaKey) return true;
    const key = event.key.toLowerCase();
    if (!event.shiftKey && key === "f" && this.#findBar) {
      event.preventDefault();
      this.#findBar.open();
      return false;
    }
    if (event.shiftKey && key === "c") {
      event.preventDefault();
      copySelection(this);
      return false;
    }
    if (event.shiftKey && key === "v") {
      event.preventDefault();
      void pasteClipboard(this);
      return false;
    }
    return true;
  }

  /** Marks the logical line under the cursor when it reads as a command line. */
  #markCommand(): void {
    try {
      const buffer = this.term.buffer.active;
      if (buffer.type !== "normal") return;
      const cursor = buffer.baseY + buffer.cursorY;
      const { start, text } = logicalLine(buffer, cursor);
      if (!isCommandLine(text)) return;
      const marker = this.term.registerMarker(start - cursor);
      if (!marker) return;
      const decoration = this.term.registerDecoration({ marker, width: this.term.cols });
      decoration?.onRender((node) => node.classList.add("term-command"));
    } catch (err) {
      console.warn("[terminal] command mark failed", err);
    }
  }
}

export type TerminalViewImpl = TermView;

/** Builds the terminal into the tab's view block. */
export function createTerminalView(block: HTMLElement, setup: TerminalSetup): TerminalView {
  return new TermView(block, setup);
}

// The serial tab: a saved serial connection over serial_open on its own
// event channel; output goes to the session log and the terminal, input to
// the line, the end is written into the terminal, and the line opens again
// on Enter or from the menu. The terminal's size is never sent.
import { api, sessionChannel } from "../api.js";
import { errorText } from "../core/errors.js";
import { serialSummary } from "../core/format.js";
import type { SessionEvent } from "../core/frames.js";
import { AckBatcher, consumedByAll } from "../core/output-acks.js";
import { translator } from "../core/i18n.js";
import type { Connection } from "../core/types.js";
import { Disposable } from "../disposable.js";
import type { MenuEntry } from "../menu.js";
import type { Channel } from "../shell.js";
import { LOCAL_TEXTS } from "../texts/local.js";
import { TERM_TEXTS } from "../texts/term.js";
import type { TerminalLogControl, TerminalLogEvents, TerminalSetup, TerminalView, ViewHandle } from "./session-contracts.js";
import { createTerminalLog, loggingPreferred } from "./terminal/terminal-log.js";
import { createTerminalView } from "./terminal/terminal-view.js";

const t = translator(LOCAL_TEXTS);
const tt = translator(TERM_TEXTS);
const ignore = () => {};

export interface SerialTabDeps {
  terminal?: (block: HTMLElement, setup: TerminalSetup) => TerminalView;
  log?: (name: string, events: TerminalLogEvents) => TerminalLogControl;
}

class SerialTab extends Disposable {
  #sessionId: string | null = null;
  #closed = true;
  #opening = false;
  #channel: Channel<Uint8Array | number[]> | null = null;
  #acks: AckBatcher | null = null;
  /** Channels whose line ended, possibly before serial_open answered. */
  readonly #ended = new WeakSet<object>();
  readonly #terminal: TerminalView;
  readonly #log: TerminalLogControl;

  constructor(
    private readonly connection: Connection,
    block: HTMLElement,
    deps: SerialTabDeps,
  ) {
    super();
    this.#terminal = (deps.terminal ?? createTerminalView)(block, {
      kind: "serial",
      name: () => this.connection.name,
      onInput: (data, encoding) => {
        if (this.#sessionId) api.serialWrite(this.#sessionId, data, encoding === "bytes").catch(ignore);
      },
      onResize: ignore,
      connected: () => !this.#closed,
      reconnect: () => void this.#open(),
      menuGroup: () => this.#menuGroup(),
      menuTail: () => ["separator", ...this.#log.menuEntries()],
    });
    this.#log = (deps.log ?? createTerminalLog)(connection.name, {
      // Above the prompt: the log starts and stops while the shell waits for a command.
      started: (path) => this.#terminal.note(tt("log.started", { path }), "grey"),
      stopped: () => this.#terminal.note(tt("log.stopped"), "grey"),
      failed: (error) => this.#terminal.note(tt("log.failed", { error: errorText(error) }), "red"),
    });
    void this.#open();
  }

  handle(): ViewHandle {
    return {
      focus: () => this.#terminal.focus(),
      shown: () => this.#terminal.shown(),
      dispose: () => this.dispose(),
    };
  }

  override dispose(): void {
    if (this.disposed) return;
    super.dispose();
    this.#log.dispose();
    const id = this.#sessionId;
    this.#sessionId = null;
    if (id) api.serialClose(id).catch(ignore);
    this.#channel?.close();
    this.#terminal.dispose();
  }

  #menuGroup(): MenuEntry[] {
    return [
      {
        label: t("serial.break"),
        icon: "bolt",
        disabled: this.#closed,
        action: () => {
          if (this.#sessionId) api.serialBreak(this.#sessionId).catch(ignore);
        },
      },
      { label: t("serial.reconnect"), icon: "refresh", disabled: !this.#closed || this.#opening, action: () => void this.#open() },
    ];
  }

  async #open(): Promise<void> {
    if (this.#opening || !this.#closed || this.disposed) return;
    this.#opening = true;
    const port = this.connection.host;
    this.#terminal.line(t("serial.opening", { port, settings: serialSummary(this.connection.serial) }), "grey");
    this.#channel?.close();
    const channel = sessionChannel((e) => this.#frame(channel, e));
    this.#channel = channel;
    const acks = new AckBatcher((count) => channel.ack(count, this.#terminal.window()));
    this.#acks = acks;
    let id: string;
    try {
      id = await api.serialOpen(this.connection.id, channel);
    } catch (err) {
      this.#opening = false;
      if (this.disposed) return;
      channel.close();
      // The error says the cause first, and only once: no prefix of ours before it.
      this.#terminal.line(errorText(err), "red");
      this.#terminal.offer();
      return;
    }
    this.#opening = false;
    if (this.disposed) {
      api.serialClose(id).catch(ignore);
      return;
    }
    if (this.#ended.has(channel)) return;
    this.#sessionId = id;
    this.#closed = false;
    this.#log.setEnabled(loggingPreferred());
    this.#terminal.line(t("serial.opened", { port }), "grey");
  }

  #frame(channel: Channel<Uint8Array | number[]>, event: SessionEvent): void {
    if (this.disposed || channel !== this.#channel) return;
    if (event.kind === "output") {
      // Acknowledged once both the terminal has written it and the log has taken it.
      const acks = this.#acks;
      const done = consumedByAll(event.data.length, 2, (count) => acks?.consumed(count));
      this.#log.write(event.data, done);
      this.#terminal.output(event.data, done);
    } else if (event.kind === "closed") {
      this.#ended.add(channel);
      this.#closed = true;
      this.#sessionId = null;
      channel.close();
      this.#terminal.ended(event.error, t("serial.closed"));
    }
  }
}

/** Builds a serial tab into its view block; answers the tab's handle. */
export function openSerialTab(connection: Connection, block: HTMLElement, deps: SerialTabDeps = {}): ViewHandle {
  return new SerialTab(connection, block, deps).handle();
}

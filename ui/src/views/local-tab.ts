// The local shell tab: a shell of this computer over local_open on its own
// event channel; input and size changes go to it while it runs, its end is
// written into the terminal and Enter starts it again.
import { api, sessionChannel } from "../api.js";
import { errorText } from "../core/errors.js";
import type { SessionEvent } from "../core/frames.js";
import { AckBatcher } from "../core/output-acks.js";
import { translator } from "../core/i18n.js";
import { Disposable } from "../disposable.js";
import type { Channel } from "../shell.js";
import { LOCAL_TEXTS } from "../texts/local.js";
import { TERM_TEXTS } from "../texts/term.js";
import type { TerminalSetup, TerminalView, ViewHandle } from "./session-contracts.js";
import { createTerminalView } from "./terminal/terminal-view.js";

const t = translator(LOCAL_TEXTS);
const tt = translator(TERM_TEXTS);
const ignore = () => {};

import type { ShellChoice } from "../core/local-shells.js";

export type { ShellChoice };

export interface LocalTabDeps {
  terminal?: (block: HTMLElement, setup: TerminalSetup) => TerminalView;
}

/** One start of the shell: its number, its channel, the acknowledgements of its output and whether it ended. */
interface Attempt {
  n: number;
  channel: Channel<Uint8Array | number[]>;
  acks: AckBatcher;
  ended: boolean;
}

class LocalTab extends Disposable {
  #sessionId: string | null = null;
  #attempt: Attempt | null = null;
  #count = 0;
  readonly #terminal: TerminalView;

  constructor(
    private readonly shell: ShellChoice,
    block: HTMLElement,
    deps: LocalTabDeps,
  ) {
    super();
    this.#terminal = (deps.terminal ?? createTerminalView)(block, {
      kind: "local",
      name: () => this.shell.name,
      onInput: (data, encoding) => {
        if (this.#sessionId) api.localWrite(this.#sessionId, data, encoding === "bytes").catch(ignore);
      },
      onResize: (cols, rows) => {
        if (this.#sessionId) api.localResize(this.#sessionId, cols, rows).catch(ignore);
      },
      connected: () => this.#sessionId !== null,
      reconnect: () => void this.#open(),
      reconnectHint: () => t("local.reopenHint"),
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
    const id = this.#sessionId;
    this.#sessionId = null;
    if (id) api.localClose(id).catch(ignore);
    this.#attempt?.channel.close();
    this.#terminal.dispose();
  }

  async #open(): Promise<void> {
    if (this.disposed) return;
    this.#attempt?.channel.close();
    const channel = sessionChannel((e) => this.#frame(attempt, e));
    const attempt: Attempt = { n: ++this.#count, channel, acks: new AckBatcher((count) => channel.ack(count, this.#terminal.window())), ended: false };
    this.#attempt = attempt;
    let id: string;
    try {
      id = await api.localOpen(this.shell.id, this.#terminal.cols, this.#terminal.rows, attempt.channel);
    } catch (err) {
      if (this.disposed || attempt !== this.#attempt) return;
      attempt.channel.close();
      this.#terminal.line(t("local.openFailed", { error: errorText(err) }), "red");
      this.#terminal.offer();
      return;
    }
    if (this.disposed) {
      api.localClose(id).catch(ignore);
      return;
    }
    if (attempt.ended || attempt !== this.#attempt) return;
    this.#sessionId = id;
    api.localResize(id, this.#terminal.cols, this.#terminal.rows).catch(ignore);
  }

  #frame(attempt: Attempt, event: SessionEvent): void {
    if (this.disposed || attempt !== this.#attempt || attempt.ended) return;
    if (event.kind === "output") this.#terminal.output(event.data, (count) => attempt.acks.consumed(count));
    else if (event.kind === "closed") {
      attempt.ended = true;
      this.#sessionId = null;
      attempt.channel.close();
      this.#terminal.ended(event.error, tt("term.closed"));
    }
  }
}

/** Builds a local shell tab into its view block; answers the tab's handle. */
export function openLocalTab(shell: ShellChoice, block: HTMLElement, deps: LocalTabDeps = {}): ViewHandle {
  return new LocalTab(shell, block, deps).handle();
}

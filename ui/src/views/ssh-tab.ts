// The SSH terminal tab: opens the session with ssh_open on its own event
// channel, feeds output to the session log and the terminal, sends input
// and size changes, shows the end of the session and reconnects on Enter.
// Below the terminal: the tunnel bar and the host monitor bar.
import { api, sessionChannel } from "../api.js";
import { errorText } from "../core/errors.js";
import { AckBatcher, consumedByAll } from "../core/output-acks.js";
import type { SessionEvent } from "../core/frames.js";
import { translator } from "../core/i18n.js";
import { LineDiscipline } from "../core/line-mode.js";
import { readStats } from "../core/monitor-format.js";
import { targetText } from "../core/open-request.js";
import { SshLink } from "../core/ssh-link.js";
import { readTunnels } from "../core/tunnel-format.js";
import type { Connection } from "../core/types.js";
import { Disposable } from "../disposable.js";
import type { MenuEntry } from "../menu.js";
import type { Channel } from "../shell.js";
import { SESSION_TEXTS } from "../texts/session.js";
import { TERM_TEXTS } from "../texts/term.js";
import { MonitorBar } from "./monitor-bar.js";
import { mountMultiExecBanner, multiExecMenuEntry } from "./multiexec-view.js";
import type {
  InputEncoding, MultiExecControl, MultiExecMember, OpenOptions, OpenRequest, TerminalLogControl, TerminalLogEvents, TerminalSetup, TerminalView, ViewHandle,
} from "./session-contracts.js";
import { createTerminalLog, loggingPreferred } from "./terminal/terminal-log.js";
import { estimateTerminalSize } from "./terminal/size-estimate.js";
import { createTerminalView } from "./terminal/terminal-view.js";
import { TunnelBar } from "./tunnel-bar.js";

const t = translator(SESSION_TEXTS);
const tt = translator(TERM_TEXTS);
const ignore = () => {};
/** How long a new session's announcement waits for its first output to be drawn. */
const FIRST_OUTPUT_WAIT_MS = 300;

/** What an SSH tab takes from the page; tests may replace the terminal and the log. */
export interface SshTabDeps {
  multiExec: MultiExecControl;
  terminal?: (block: HTMLElement, setup: TerminalSetup) => TerminalView;
  log?: (name: string, events: TerminalLogEvents) => TerminalLogControl;
}

/** One connect attempt: its number, its event channel and the acknowledgements of its output. */
interface Attempt {
  n: number;
  channel: Channel<Uint8Array | number[]>;
  acks: AckBatcher;
  /** Whether a secret was typed for it (a failure then needs no hint about the vault). */
  typed: boolean;
  remember: boolean;
  /** The session has asked for a password (each host of the chain asks once). */
  asked: boolean;
  /** The prompt of that ask while it is up, or waits for its turn. */
  asking: AbortController | null;
  /** The user cancelled the prompt: the attempt was given up. */
  cancelled: boolean;
  /** Set once connected, until the first output has been drawn (see #connected). */
  firstDrawn: (() => void) | null;
  /** The monitor's and the tunnels' updates that came meanwhile, handled once it is drawn. */
  held: SessionEvent[] | null;
}

/** A connect attempt on its way: ssh_open is invoked, its answer still to come. */
interface Opening {
  attempt: Attempt;
  reply: Promise<string>;
}

class SshTab extends Disposable {
  #connection: Connection;
  readonly #link = new SshLink();
  #cwd: string | null = null;
  #attempt: Attempt | null = null;
  /** An ask of an open that the assistant started: the prompt waits for Enter in this tab. */
  #askOnEnter: { attempt: Attempt; sessionId: string; hop: string } | null = null;
  /** Set while the server gave the shell no terminal: the tab echoes and sends whole lines. */
  #lineMode: LineDiscipline | null = null;
  readonly #terminal: TerminalView;
  readonly #log: TerminalLogControl;
  readonly #monitor: MonitorBar;
  readonly #tunnels = new TunnelBar();
  readonly #member: MultiExecMember = {
    alive: () => this.#link.sessionId !== null,
    send: (text) => this.#typed(text),
  };

  /**
   * What the tab keeps of its open options. The typed secret is not among
   * them: it goes to the first open and is dropped once that has answered;
   * a reconnect asks for it again (relogin).
   */
  private readonly options: Pick<OpenOptions, "onConnected" | "onStateChange" | "relogin" | "askSecret" | "startedBy" | "abandon">;

  constructor(
    connection: Connection,
    options: OpenOptions,
    block: HTMLElement,
    private readonly deps: SshTabDeps,
  ) {
    super();
    this.options = {
      onConnected: options.onConnected,
      onStateChange: options.onStateChange,
      relogin: options.relogin,
      askSecret: options.askSecret,
      startedBy: options.startedBy,
      abandon: options.abandon,
    };
    this.#connection = connection;
    const mx = deps.multiExec;
    this.register(mountMultiExecBanner(block, mx));
    // Building the terminal takes longer than a nearby server takes to log
    // in, so the session starts first, at the size the terminal will fit
    // (its fitted size follows once connected); when that size cannot be
    // told yet (a hidden block), the terminal is built first.
    const size = deps.terminal ? null : estimateTerminalSize(block);
    const early = size ? this.#open(options.secret, options.remember, size) : null;
    this.#terminal = (deps.terminal ?? createTerminalView)(block, {
      kind: "ssh",
      name: () => this.#connection.name,
      onInput: (data, encoding) => this.#input(data, encoding),
      onResize: (cols, rows) => {
        const id = this.#link.sessionId;
        if (id) api.sshResize(id, cols, rows).catch(ignore);
      },
      connected: () => this.#link.sessionId !== null,
      reconnect: () => void this.#reconnect(),
      menuTail: () => this.#menuTail(),
    });
    this.#monitor = new MonitorBar(() => this.#connection.username, () => !block.hidden);
    block.append(this.#tunnels.element, this.#monitor.element);
    this.#log = (deps.log ?? createTerminalLog)(connection.name, {
      // Above the prompt: the log starts and stops while the shell waits for a command.
      started: (path) => this.#terminal.note(tt("log.started", { path }), "grey"),
      stopped: () => this.#terminal.note(tt("log.stopped"), "grey"),
      failed: (error) => this.#terminal.note(tt("log.failed", { error: errorText(error) }), "red"),
    });
    this.register(mx.register(this.#member));
    void this.#opened(early ?? this.#open(options.secret, options.remember, { cols: this.#terminal.cols, rows: this.#terminal.rows }));
  }

  handle(): ViewHandle {
    return {
      focus: () => this.#terminal.focus(),
      shown: () => {
        this.#terminal.shown();
        this.#monitor.shown();
      },
      dispose: () => this.dispose(),
      target: () => ({ sessionId: this.#link.sessionId, protocol: "ssh", name: this.#connection.name }),
      ssh: () => {
        const sessionId = this.#link.sessionId;
        return {
          connection: this.#connection,
          sessionId,
          cwd: this.#cwd,
          send: (text) => {
            this.#typed(text);
            this.#terminal.focus();
          },
          live: () => sessionId !== null && !this.disposed && this.#link.sessionId === sessionId,
        };
      },
    };
  }

  override dispose(): void {
    if (this.disposed) return;
    super.dispose();
    this.#log.dispose();
    this.#attempt?.asking?.abort();
    this.#attempt?.channel.close();
    this.#monitor.dispose();
    this.#tunnels.dispose();
    const id = this.#link.dispose();
    if (id) api.closeSession(id).catch(ignore);
    this.#terminal.dispose();
  }

  #write(text: string, encoding: InputEncoding = "text"): void {
    const id = this.#link.sessionId;
    if (id) api.sshWrite(id, text, encoding === "bytes").catch(ignore);
  }

  /** Text typed into this terminal (or sent as if typed): in line mode through the tab's own line discipline. */
  #typed(text: string): void {
    if (!this.#lineMode) return this.#write(text);
    if (!this.#link.sessionId) return;
    const step = this.#lineMode.input(text);
    if (step.echo) this.#terminal.echo(step.echo);
    if (step.send) this.#write(step.send);
  }

  #input(data: string, encoding: InputEncoding): void {
    const waiting = this.#askOnEnter;
    if (waiting) {
      if (encoding !== "text" || !data.includes("\r")) return;
      this.#askOnEnter = null;
      void this.#ask(waiting.attempt, waiting.sessionId, waiting.hop);
      return;
    }
    if (!this.#link.sessionId) return;
    if (encoding === "text") this.#typed(data);
    else this.#write(data, encoding);
    // A mouse report belongs to this terminal's screen, not to the others'.
    if (encoding === "text" && this.#terminal.visible()) this.deps.multiExec.broadcast(this.#member, data);
  }

  #menuTail(): MenuEntry[] {
    return ["separator", ...this.#log.menuEntries(), "separator", multiExecMenuEntry(this.deps.multiExec)];
  }

  async #connect(secret: string | null, remember: boolean): Promise<void> {
    await this.#opened(this.#open(secret, remember, { cols: this.#terminal.cols, rows: this.#terminal.rows }));
  }

  /** Starts a connect attempt at `size` (ssh_open goes out at once); #opened takes its answer. */
  #open(secret: string | null, remember: boolean, size: { cols: number; rows: number }): Opening {
    this.#attempt?.asking?.abort();
    this.#attempt?.channel.close();
    this.#askOnEnter = null;
    const channel = sessionChannel((event) => this.#frame(attempt, event));
    const attempt: Attempt = {
      n: this.#link.begin(),
      channel,
      acks: new AckBatcher((count) => channel.ack(count, this.#terminal.window())),
      typed: secret !== null,
      remember,
      asked: false,
      asking: null,
      cancelled: false,
      firstDrawn: null,
      held: null,
    };
    this.#attempt = attempt;
    const reply = api.sshOpen(this.#connection.id, secret, remember, size.cols, size.rows, attempt.channel);
    return { attempt, reply };
  }

  async #opened({ attempt, reply }: Opening): Promise<void> {
    this.#setLineMode(false);
    this.#terminal.line(t("term.connecting", { target: targetText(this.#connection) }), "grey");
    let id: string;
    try {
      id = await reply;
    } catch (err) {
      if (!this.#link.failed(attempt.n)) return;
      // An ask whose session ended (the server's time for the login ran out, the wait's bound) is withdrawn.
      attempt.asking?.abort();
      attempt.channel.close();
      if (this.#askOnEnter?.attempt === attempt) this.#askOnEnter = null;
      if (attempt.cancelled) {
        this.#terminal.line(t("term.secretCancelled"), "grey");
      } else {
        this.#terminal.line(t("term.connectFailed", { error: errorText(err) }), "red");
        if (!attempt.typed && !attempt.asked) this.#terminal.line(t("term.vaultHint"), "grey");
      }
      this.#terminal.offer();
      return;
    }
    const outcome = this.#link.opened(attempt.n, id);
    if (outcome === "close") api.closeSession(id).catch(ignore);
    if (outcome !== "connected") return;
    this.#cwd = null;
    this.#stale(false);
    api.sshResize(id, this.#terminal.cols, this.#terminal.rows).catch(ignore);
    if (this.#link.logAtConnect(loggingPreferred())) this.#log.setEnabled(true);
    this.#connected(attempt);
  }

  /**
   * Tells the rest of the window that the tab is connected once the first
   * output (the prompt, as a rule) is on screen: what follows the active
   * session (the files panel's listing, the snippets and the assistant, a
   * new tree) would otherwise hold the page's thread while the prompt waits
   * to be drawn; the monitor bar and the tunnel bar, which change the
   * terminal's size when they first show, follow then. A session that sends
   * nothing for a while is announced all the same.
   */
  #connected(attempt: Attempt): void {
    const announce = () => {
      const held = attempt.held;
      if (held === null) return; // announced already: the first frame and the timer both call
      clearTimeout(timer);
      attempt.firstDrawn = null;
      attempt.held = null;
      if (this.disposed || attempt !== this.#attempt || this.#link.sessionId === null) return;
      this.deps.multiExec.notify();
      this.options.onConnected(attempt.remember);
      this.options.onStateChange();
      for (const event of held) this.#frame(attempt, event);
    };
    const timer = setTimeout(announce, FIRST_OUTPUT_WAIT_MS);
    attempt.firstDrawn = announce;
    attempt.held = [];
  }

  /**
   * The session has reached the host and trusted its key, and wants the
   * password: the prompt comes now, or, for an open the assistant started,
   * once the user presses Enter in this tab (no prompt shows up by itself
   * while the user may be typing elsewhere). Each host of the chain whose
   * password is not saved asks in turn, a jump host before the target.
   */
  #secretWanted(attempt: Attempt, sessionId: string, hop: string): void {
    if (attempt !== this.#attempt || attempt.asking || !sessionId) return;
    const first = !attempt.asked;
    attempt.asked = true;
    if (first && this.options.startedBy === "assistant" && attempt.n === 1) {
      this.#terminal.line(t("term.secretAsked", { target: hop || targetText(this.#connection) }), "grey");
      this.#askOnEnter = { attempt, sessionId, hop };
      return;
    }
    void this.#ask(attempt, sessionId, hop);
  }

  /** Asks for the password and answers the session; a cancelled prompt gives the attempt up (and a tab that never connected closes). */
  async #ask(attempt: Attempt, sessionId: string, hop: string): Promise<void> {
    const controller = new AbortController();
    attempt.asking = controller;
    const answer = this.options.askSecret ? await this.options.askSecret(controller.signal, hop) : null;
    attempt.asking = null;
    if (this.disposed || attempt !== this.#attempt || controller.signal.aborted) return;
    if (!answer) {
      attempt.cancelled = true;
      api.closeSession(sessionId).catch(ignore);
      if (attempt.n === 1) this.options.abandon?.();
      return;
    }
    attempt.typed = true;
    attempt.remember ||= answer.remember;
    api.sshSecret(sessionId, answer.secret, answer.remember).catch(ignore);
  }

  #frame(attempt: Attempt, event: SessionEvent): void {
    if (this.disposed) return;
    switch (event.kind) {
      case "output": {
        // Acknowledged once both the terminal has written it and the log has taken it.
        const done = consumedByAll(event.data.length, 2, (count) => attempt.acks.consumed(count));
        this.#log.write(event.data, done);
        this.#terminal.output(event.data, done);
        const drawn = attempt.firstDrawn;
        if (drawn) {
          attempt.firstDrawn = null;
          // The frame that draws it comes before this frame's callback ends; the timer runs after that frame.
          this.#terminal.flushed(() => requestAnimationFrame(() => setTimeout(drawn, 0)));
        }
        return;
      }
      case "notice":
        this.#terminal.line(event.text, "yellow");
        if (event.parts.some((part) => "code" in part && part.code === "ssh.noTerminal")) this.#setLineMode(true);
        return;
      case "stats": {
        if (attempt.held) return void attempt.held.push(event);
        const stats = readStats(event.stats);
        if (!stats) return;
        this.#monitor.update(stats);
        if (stats.cwd && stats.cwd !== this.#cwd) {
          this.#cwd = stats.cwd;
          this.options.onStateChange();
        }
        return;
      }
      case "tunnels":
        if (attempt.held) return void attempt.held.push(event);
        this.#tunnels.update(readTunnels(event.tunnels));
        return;
      case "secretWanted":
        return this.#secretWanted(attempt, event.sessionId, event.hop);
      case "closed":
        return this.#closed(attempt, event.error);
      default:
        return;
    }
  }

  #closed(attempt: Attempt, error: string | null): void {
    if (!this.#link.ended(attempt.n, this.#log.enabled())) return;
    attempt.asking?.abort();
    attempt.channel.close();
    this.#log.dispose();
    this.deps.multiExec.notify();
    this.options.onStateChange();
    this.#stale(true);
    this.#terminal.ended(error, tt("term.closed"));
  }

  #setLineMode(on: boolean): void {
    this.#lineMode = on ? new LineDiscipline() : null;
    this.#terminal.convertLineEnds(on);
  }

  #stale(on: boolean): void {
    this.#monitor.element.classList.toggle("stale", on);
    this.#tunnels.element.classList.toggle("stale", on);
  }

  async #reconnect(): Promise<void> {
    let request: OpenRequest | null;
    if (this.options.relogin) {
      try {
        request = await this.options.relogin();
      } catch {
        request = null;
      }
    } else {
      request = { connection: this.#connection, secret: null, remember: false };
    }
    if (this.disposed) return;
    if (!request) {
      this.#terminal.offer();
      return;
    }
    this.#connection = request.connection;
    await this.#connect(request.secret, request.remember);
  }
}

/** Builds an SSH tab into its view block; answers the tab's handle. */
export function openSshTab(connection: Connection, options: OpenOptions, block: HTMLElement, deps: SshTabDeps): ViewHandle {
  return new SshTab(connection, options, block, deps).handle();
}

// One tab's session log: the output text is batched and sent with the log
// commands, one command after another in the order they were issued.

/** The back-end log commands of one tab. */
export interface LogCommands {
  start(key: string, name: string, dir: string | null): Promise<string>;
  append(key: string, text: string): Promise<unknown>;
  stop(key: string): Promise<unknown>;
}

export interface LogEvents {
  started(path: string): void;
  stopped(): void;
  failed(error: unknown): void;
}

/** Timers (the page's, or a test's). */
export interface LogClock {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface LogDeps {
  commands: LogCommands;
  /** The stored logs folder, or null for the back end's default. */
  folder: () => string | null;
  /** This tab's key, the same for every log command of the tab. */
  key: string;
  clock: LogClock;
}

/** Text from this size on is sent at once. */
export const SEND_AT = 16_384;
/** Otherwise the first text waits this long for more. */
export const SEND_AFTER_MS = 400;

export class TerminalLog {
  readonly #decoder = new TextDecoder("utf-8");
  readonly #clock: LogClock;
  #buffer = "";
  #timer: unknown = null;
  #on = false;
  #begun = false;
  #queue: Promise<unknown> = Promise.resolve();

  constructor(
    readonly name: string,
    private readonly events: LogEvents,
    private readonly deps: LogDeps,
  ) {
    this.#clock = deps.clock;
  }

  get key(): string {
    return this.deps.key;
  }

  enabled(): boolean {
    return this.#on;
  }

  setEnabled(on: boolean): void {
    if (on === this.#on) return;
    this.#on = on;
    if (on) {
      this.#begin();
    } else {
      this.#stop();
      this.events.stopped();
    }
  }

  /** Stops and begins again (the folder changed); nothing while off. */
  restart(): void {
    if (!this.#on) return;
    this.#stop();
    this.#begin();
  }

  write(bytes: Uint8Array): void {
    if (!this.#on) return;
    this.#buffer += this.#decoder.decode(bytes, { stream: true });
    if (this.#buffer.length >= SEND_AT) this.#send();
    else if (this.#timer === null && this.#buffer !== "") this.#timer = this.#clock.set(() => this.#send(), SEND_AFTER_MS);
  }

  /** Switches off and stops, without reporting. */
  dispose(): void {
    this.#on = false;
    this.#stop();
  }

  /** Runs `command` after every command issued before it. */
  #enqueue<T>(command: () => Promise<T>): Promise<T> {
    const run = this.#queue.then(command);
    this.#queue = run.catch(() => {});
    return run;
  }

  #begin(): void {
    this.#begun = true;
    const { key, commands } = this.deps;
    const dir = this.deps.folder();
    this.#enqueue(() => commands.start(key, this.name, dir)).then(
      (path) => {
        if (this.#on) this.events.started(path);
      },
      (err: unknown) => this.#fail(err),
    );
  }

  #cancelTimer(): void {
    if (this.#timer === null) return;
    this.#clock.clear(this.#timer);
    this.#timer = null;
  }

  #send(): void {
    this.#cancelTimer();
    if (this.#buffer === "") return;
    const text = this.#buffer;
    this.#buffer = "";
    const { key, commands } = this.deps;
    this.#enqueue(() => commands.append(key, text)).catch((err: unknown) => this.#fail(err));
  }

  #stop(): void {
    if (!this.#begun) return;
    this.#begun = false;
    this.#send();
    this.#queueStop();
  }

  #queueStop(): void {
    const { key, commands } = this.deps;
    this.#enqueue(() => commands.stop(key)).catch(() => {});
  }

  #fail(err: unknown): void {
    if (!this.#on) return;
    this.#on = false;
    this.#begun = false;
    this.#cancelTimer();
    this.#buffer = "";
    this.#queueStop();
    this.events.failed(err);
  }
}

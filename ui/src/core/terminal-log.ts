// One tab's session log: the output text is batched and sent with the log
// commands, one command after another in the order they were issued.
//
// The log takes part in output flow control: it holds at most HOLD_LIMIT
// characters that the back end has not yet confirmed (its buffer and the
// append on its way), and a chunk written past that is taken (its `taken`
// callback runs, which lets the tab acknowledge it) only once confirmed
// appends have made room. A log slower than the session therefore slows the
// session's source down instead of piling its output up in the page. One
// append is on its way at a time; what comes meanwhile goes out with the
// next one, so a flood is logged in large batches.

/** The back-end log commands of one tab. */
export interface LogCommands {
  start(key: string, name: string, dir: string | null): Promise<string>;
  /** `flush`: the output has paused, so the back end writes the log's file now. */
  append(key: string, text: string, flush: boolean): Promise<unknown>;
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
/** The most text one append carries: larger batches cost the page more memory than they save in calls. */
export const SEND_MAX = 1024 * 1024;
/** Characters held, not yet confirmed by the back end, before written chunks wait to be taken. */
export const HOLD_LIMIT = 4 * 1024 * 1024;

/** A written chunk that waits for room: its size and its callback. */
interface Waiting {
  count: number;
  taken: (count: number) => void;
}

/** Text in pieces, taken from the front. */
class TextBuffer {
  readonly #parts: string[] = [];
  #length = 0;

  get length(): number {
    return this.#length;
  }

  add(text: string): void {
    if (text === "") return;
    this.#parts.push(text);
    this.#length += text.length;
  }

  clear(): void {
    this.#parts.length = 0;
    this.#length = 0;
  }

  /** Up to `max` characters from the front, as one text. */
  take(max: number): string {
    let count = 0;
    let whole = 0;
    while (whole < this.#parts.length && count + this.#parts[whole]!.length <= max) count += this.#parts[whole++]!.length;
    const taken = this.#parts.splice(0, whole);
    if (count < max && this.#parts.length > 0) {
      const first = this.#parts[0]!;
      taken.push(first.slice(0, max - count));
      this.#parts[0] = first.slice(max - count);
    }
    const text = taken.join("");
    this.#length -= text.length;
    return text;
  }
}

export class TerminalLog {
  readonly #decoder = new TextDecoder("utf-8");
  readonly #clock: LogClock;
  /** Output text not yet sent, as decoded: joined only for what an append takes, so a long wait copies nothing twice. */
  readonly #buffer = new TextBuffer();
  #timer: unknown = null;
  #on = false;
  #begun = false;
  #queue: Promise<unknown> = Promise.resolve();
  /** Characters of the append on its way (0 when none is). */
  #sending = 0;
  /** A send was asked for while an append was on its way; `flush` when one of them came from the pause timer. */
  #again: { flush: boolean } | null = null;
  readonly #waiting: Waiting[] = [];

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

  /**
   * Session output. `taken` gets the chunk's byte count once the log has
   * room for it (at once while it is off or holds less than HOLD_LIMIT),
   * chunk after chunk in order.
   */
  write(bytes: Uint8Array, taken?: (count: number) => void): void {
    if (!this.#on) {
      taken?.(bytes.length);
      return;
    }
    this.#buffer.add(this.#decoder.decode(bytes, { stream: true }));
    if (taken) {
      if (this.#waiting.length === 0 && this.#held() <= HOLD_LIMIT) taken(bytes.length);
      else this.#waiting.push({ count: bytes.length, taken });
    }
    if (this.#buffer.length >= SEND_AT) this.#send(false);
    else if (this.#timer === null && this.#buffer.length > 0) this.#timer = this.#clock.set(() => this.#send(true), SEND_AFTER_MS);
  }

  /** Characters held and not yet confirmed by the back end. */
  #held(): number {
    return this.#buffer.length + this.#sending;
  }

  /** Written chunks that wait for room are taken while there is room (all of them when `all`). */
  #release(all: boolean): void {
    while (this.#waiting.length > 0 && (all || this.#held() <= HOLD_LIMIT)) {
      const { count, taken } = this.#waiting.shift()!;
      taken(count);
    }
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

  /**
   * Sends the buffer: at once, or when the append on its way has answered
   * (then with everything that came meanwhile). `flush` asks the back end
   * to write the file now: the output has paused.
   */
  #send(flush: boolean): void {
    this.#cancelTimer();
    if (this.#buffer.length === 0) return;
    if (this.#sending > 0) {
      this.#again = { flush: flush || (this.#again?.flush ?? false) };
      return;
    }
    const text = this.#buffer.take(SEND_MAX);
    this.#sending = text.length;
    const { key, commands } = this.deps;
    this.#enqueue(() => commands.append(key, text, flush)).then(
      () => this.#sent(),
      (err: unknown) => {
        this.#fail(err);
        this.#sent();
      },
    );
  }

  /** The append on its way has answered: room for waiting chunks, and the next batch. */
  #sent(): void {
    this.#sending = 0;
    this.#release(false);
    const again = this.#again;
    this.#again = null;
    if (!this.#on || this.#buffer.length === 0) return;
    if (again) this.#send(again.flush);
    else if (this.#buffer.length >= SEND_AT) this.#send(false);
    // What an append of the most it carries left behind goes like any short text.
    else if (this.#timer === null) this.#timer = this.#clock.set(() => this.#send(true), SEND_AFTER_MS);
  }

  // The rest of the buffer goes out before log_stop, behind an append on its
  // way if there is one; chunks waiting for room are taken, as the log is off.
  #stop(): void {
    this.#release(true);
    if (!this.#begun) return;
    this.#begun = false;
    this.#cancelTimer();
    this.#again = null;
    if (this.#buffer.length > 0) {
      const text = this.#buffer.take(Infinity);
      const { key, commands } = this.deps;
      this.#enqueue(() => commands.append(key, text, false)).catch((err: unknown) => this.#fail(err));
    }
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
    this.#buffer.clear();
    this.#again = null;
    this.#release(true);
    this.#queueStop();
    this.events.failed(err);
  }
}

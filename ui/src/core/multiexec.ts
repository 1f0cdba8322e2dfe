// MultiExec: the page's one set of SSH tabs that copies what the user types
// in one of them to every other live session while it is switched on. No
// DOM here; the toolbar button, the banners and the tab markers follow it
// through `subscribe`.

/** One SSH tab as MultiExec sees it (the same shape as the tabs' member). */
export interface Member {
  /** Whether the tab holds a connected session. */
  alive(): boolean;
  /** Writes a text to the tab's session. */
  send(text: string): void;
}

// Answers the terminal widget produces by itself for the remote program:
// cursor position, device attributes and status; focus in and out; mouse
// reports in the SGR and the classic form; mode reports.
// eslint-disable-next-line no-control-regex -- the reports begin with ESC
const REPORT = /^\x1b\[(?:[?>=]?[0-9;:]*[Rcn]|[IO]|<[0-9;]*[Mm]|M[^]{3}|\d+;\d+;\d+\$y|\?[0-9;]*\$y)$/u;

/** Whether an input is, as a whole, one report of the terminal widget (never copied to other sessions). */
export function isTerminalReport(input: string): boolean {
  return REPORT.test(input);
}

export class MultiExec {
  readonly #members = new Set<Member>();
  readonly #listeners: Array<() => void> = [];
  #enabled = false;

  get enabled(): boolean {
    return this.#enabled;
  }

  get on(): boolean {
    return this.#enabled;
  }

  /** The number of members with a connected session. */
  get count(): number {
    let n = 0;
    for (const member of this.#members) if (member.alive()) n += 1;
    return n;
  }

  /** Whether at least one SSH tab exists, connected or not. */
  get available(): boolean {
    return this.#members.size > 0;
  }

  /** Adds a tab; answers its remover, which switches MultiExec off with the last tab gone. */
  register(member: Member): () => void {
    this.#members.add(member);
    this.notify();
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.#members.delete(member);
      if (this.#members.size === 0) this.#enabled = false;
      this.notify();
    };
  }

  /** Switches on or off; "on" without any tab stays off. */
  set(on: boolean): void {
    const next = on && this.#members.size > 0;
    if (next === this.#enabled) return;
    this.#enabled = next;
    this.notify();
  }

  toggle(): void {
    this.set(!this.#enabled);
  }

  /** Calls every listener; tabs call it when their session connects or ends. */
  notify(): void {
    for (const listener of [...this.#listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.push(listener);
    return () => {
      const at = this.#listeners.indexOf(listener);
      if (at >= 0) this.#listeners.splice(at, 1);
    };
  }

  /** Typed input of one tab: copied to every other live tab while on, terminal reports excepted. */
  broadcast(from: Member, text: string): void {
    if (!this.#enabled || isTerminalReport(text)) return;
    for (const member of [...this.#members]) {
      if (member !== from && member.alive()) member.send(text);
    }
  }

  /** Sends a text to every live tab. */
  sendToAll(text: string): void {
    for (const member of [...this.#members]) if (member.alive()) member.send(text);
  }
}

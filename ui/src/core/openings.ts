// Numbers the openings of one dialog, so that a command started by one
// opening finishes only that opening: a close or a newer opening makes its
// token stale, and at most one command runs per opening.

export class Openings {
  #current = 0;
  #running: number | null = null;

  /** Starts a new opening and answers its token; an earlier opening becomes stale. */
  open(): number {
    this.#current += 1;
    return this.#current;
  }

  /** Ends the current opening (the dialog closed); its token becomes stale. */
  close(): void {
    this.#current += 1;
  }

  /** Whether the token still names the open opening. */
  isCurrent(token: number): boolean {
    return token === this.#current;
  }

  /** Starts a command for the current opening; null while one of it still runs. */
  begin(): number | null {
    if (this.#running === this.#current) return null;
    this.#running = this.#current;
    return this.#current;
  }

  /** Ends the command begun with the token. */
  end(token: number): void {
    if (this.#running === token) this.#running = null;
  }

  /** Whether a command of the current opening runs. */
  busy(): boolean {
    return this.#running === this.#current;
  }
}

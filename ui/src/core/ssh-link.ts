// The connection state of one SSH tab across connect attempts: which
// attempt an answer or an end belongs to, the session id while connected,
// what a tab closed meanwhile must undo, and whether the session log was on
// at the last end. No DOM and no commands here; the tab acts on the answers.

/** What to do with the session id that ssh_open answered. */
export type OpenOutcome = "connected" | "close" | "ignore";

export class SshLink {
  #sessionId: string | null = null;
  #attempt = 0;
  #endedAttempt = 0;
  #disposed = false;
  #logWasOn = false;

  get sessionId(): string | null {
    return this.#sessionId;
  }

  get disposed(): boolean {
    return this.#disposed;
  }

  /** A new connect attempt; answers its number. */
  begin(): number {
    this.#attempt += 1;
    return this.#attempt;
  }

  /**
   * ssh_open answered `id` for an attempt: a closed tab must close the new
   * session; a session that already reported its end (or an older attempt)
   * is left alone; otherwise the tab is connected.
   */
  opened(attempt: number, id: string): OpenOutcome {
    if (this.#disposed) return "close";
    if (attempt !== this.#attempt || this.#endedAttempt === attempt) return "ignore";
    this.#sessionId = id;
    return "connected";
  }

  /** Whether a failed attempt is still worth reporting. */
  failed(attempt: number): boolean {
    return !this.#disposed && attempt === this.#attempt;
  }

  /**
   * The session of an attempt reported its end, with whether its log is on.
   * Answers false when the end was already handled or belongs to an older attempt.
   */
  ended(attempt: number, logOn: boolean): boolean {
    if (this.#disposed || attempt !== this.#attempt || this.#endedAttempt === attempt) return false;
    this.#endedAttempt = attempt;
    if (this.#sessionId !== null) this.#logWasOn = logOn;
    this.#sessionId = null;
    return true;
  }

  /** Whether the log starts at a connect: it was on at the last end, or new sessions log. */
  logAtConnect(preferred: boolean): boolean {
    return this.#logWasOn || preferred;
  }

  /** The tab closes; answers the session id to close, if any. */
  dispose(): string | null {
    this.#disposed = true;
    const id = this.#sessionId;
    this.#sessionId = null;
    return id;
  }
}

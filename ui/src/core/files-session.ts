// Which session the remote files panel shows, without the DOM: the state
// kept per session, the newest listing, and the listing on screen with the
// session it belongs to. A listing is never shown for another session than
// its own: a change of the active session clears it at once, and every
// action works on the session of the listing it was made on.
import type { Listing, RemoteEntry } from "./files.js";

/** What the panel is told about the active SSH session. */
export interface PanelTarget {
  sessionId: string | null;
  cwd: string | null;
}

export interface SessionView {
  /** The directory shown for the session (at first its cwd, or empty: the login directory). */
  path: string;
  follow: boolean;
  /** The last cwd followed; a cwd that has not changed since does not move the listing. */
  cwd: string | null;
  /** The directory of the session's first listing, once it answered (the login directory when no cwd was known). */
  first?: string;
}

/** The listing on screen and the target it was listed for. */
export interface ShownListing<T extends PanelTarget> {
  target: T;
  sessionId: string;
  path: string;
  entries: RemoteEntry[];
}

/** What the panel does after a change of target. */
export interface TargetStep {
  /** Another session became active (or none is): the list, path and selection on screen are emptied. */
  clear: boolean;
  /** The path to list now, or null. */
  list: string | null;
  /** The session id was never seen before. */
  isNew: boolean;
}

/** One listing in flight: its number and the session it lists. */
export interface Ticket {
  n: number;
  sessionId: string;
}

export class FilesSessions<T extends PanelTarget> {
  readonly #views = new Map<string, SessionView>();
  readonly #seen = new Set<string>();
  #target: T | null = null;
  #shown: ShownListing<T> | null = null;
  #listings = 0;

  get target(): T | null {
    return this.#target;
  }

  /** The listing on screen; always the active session's, or null. */
  get shown(): ShownListing<T> | null {
    return this.#shown;
  }

  /** The canonical path of the listing on screen, or empty. */
  get currentPath(): string {
    return this.#shown?.path ?? "";
  }

  /** The state of the active session (null without one). */
  view(): SessionView | null {
    const id = this.#target?.sessionId ?? null;
    return id === null ? null : (this.#views.get(id) ?? null);
  }

  setTarget(target: T | null): TargetStep {
    const previous = this.#target?.sessionId ?? null;
    this.#target = target;
    const id = target?.sessionId ?? null;
    if (id === null) {
      this.#shown = null;
      return { clear: true, list: null, isNew: false };
    }
    const clear = id !== previous;
    if (clear) this.#shown = null;
    else if (this.#shown) this.#shown.target = target!;
    let view = this.#views.get(id);
    if (!view) {
      view = { path: target!.cwd ?? "", follow: true, cwd: target!.cwd };
      this.#views.set(id, view);
    }
    const isNew = !this.#seen.has(id);
    this.#seen.add(id);
    const cwd = target!.cwd;
    let list: string | null = null;
    // The terminal's first cwd, reported after the panel listed the login
    // directory, is no change the user made in the terminal: it is followed
    // only while the panel still shows where it started, never over a
    // directory the user went to meanwhile.
    const moved = view.cwd === null && view.first !== undefined && view.path !== view.first;
    if (moved && cwd !== null) view.cwd = cwd;
    // A new cwd is followed; coming back to a session lists its remembered directory.
    if (view.follow && cwd !== null && cwd !== view.cwd) {
      view.path = cwd;
      view.cwd = cwd;
      list = cwd;
    } else if (clear) {
      list = view.path;
    }
    return { clear, list, isNew };
  }

  /** A listing of the active session starts; null without a session. */
  begin(): Ticket | null {
    const id = this.#target?.sessionId ?? null;
    return id === null ? null : { n: ++this.#listings, sessionId: id };
  }

  /** Whether the ticket is still the newest listing of the active session. */
  current(ticket: Ticket): boolean {
    return ticket.n === this.#listings && this.#target?.sessionId === ticket.sessionId;
  }

  /** The answer of a listing: shown (true) only while it is current. */
  answer(ticket: Ticket, listing: Listing): boolean {
    if (!this.current(ticket)) return false;
    this.#shown = { target: this.#target!, sessionId: ticket.sessionId, path: listing.path, entries: listing.entries };
    const view = this.#views.get(ticket.sessionId);
    if (view) {
      view.path = listing.path;
      view.first ??= listing.path;
    }
    return true;
  }

  /** Whether the listing on screen is still that of `sessionId` in the directory `path`. */
  showing(sessionId: string, path: string): boolean {
    return this.#shown?.sessionId === sessionId && this.#shown.path === path;
  }
}

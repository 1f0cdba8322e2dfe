// Saved commands: what the panel shows for a filter, and the text a snippet
// sends to a terminal. No DOM here.

export interface Snippet {
  id: string;
  name: string;
  command: string;
  /** A carriage return follows the command, so that it runs at once. */
  enter: boolean;
}

/**
 * The text sent for a snippet: every CR LF, LF or CR becomes one CR,
 * trailing CRs are dropped, and one CR follows when `enter` is set.
 */
export function snippetText(snippet: Pick<Snippet, "command" | "enter">): string {
  const body = snippet.command.replace(/\r\n|\n|\r/g, "\r").replace(/\r+$/, "");
  return snippet.enter ? `${body}\r` : body;
}

/**
 * The snippets shown for a filter text: all of them for an empty (trimmed)
 * filter, else those whose name or command holds it, ignoring case; sorted
 * by name with `compare`.
 */
export function visibleSnippets(list: readonly Snippet[], filter: string, compare: (a: string, b: string) => number): Snippet[] {
  const wanted = filter.trim().toLowerCase();
  const shown = wanted === ""
    ? [...list]
    : list.filter((s) => s.name.toLowerCase().includes(wanted) || s.command.toLowerCase().includes(wanted));
  return shown.sort((a, b) => compare(a.name, b.name));
}

// The small Markdown subset of the assistant's answers, read into blocks
// that a view draws with text nodes only: paragraphs, headings, bulleted
// and numbered lists, fenced code, inline code and bold. Everything else
// stays plain text. No DOM here.

export type Inline =
  | { readonly kind: "text"; readonly text: string }
  | { readonly kind: "code"; readonly text: string }
  | { readonly kind: "bold"; readonly children: readonly Inline[] };

/** One line of a paragraph or list entry, already read inline. */
export type InlineLine = readonly Inline[];

export type Block =
  | { readonly kind: "paragraph"; readonly lines: readonly InlineLine[]; readonly key: string }
  | { readonly kind: "heading"; readonly level: number; readonly content: InlineLine; readonly key: string }
  | { readonly kind: "list"; readonly ordered: boolean; readonly start: number; readonly entries: readonly (readonly InlineLine[])[]; readonly key: string }
  | { readonly kind: "code"; readonly lang: string; readonly code: string; readonly key: string };

const FENCE = /^[ \t]*(`{3,}|~{3,})[ \t]*([A-Za-z0-9_+#.-]*)/;
const ITEM = /^[ \t]*(?:([-*+])|(\d+)[.)])[ \t]+(\S.*)$/;
const CONTINUATION = /^[ \t]{2,}(\S.*)$/;
const HEADING = /^[ \t]*(#{1,6})[ \t]+(.*)$/;
const INLINE = /`([^`]+)`|\*\*(.+?)\*\*/g;

/** Reads one line's inline code and bold runs, left to right. */
export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let at = 0;
  for (const match of text.matchAll(INLINE)) {
    const start = match.index;
    if (start > at) out.push({ kind: "text", text: text.slice(at, start) });
    if (match[1] !== undefined) out.push({ kind: "code", text: match[1] });
    else out.push({ kind: "bold", children: parseInline(match[2]!) });
    at = start + match[0].length;
  }
  if (at < text.length) out.push({ kind: "text", text: text.slice(at) });
  return out;
}

interface OpenList {
  ordered: boolean;
  start: number;
  entries: string[][];
  source: string[];
}

/**
 * Reads an answer into blocks. Each block carries a `key` made of its kind
 * and source lines, so a view redrawing a growing answer can keep the
 * blocks whose key did not change.
 */
export function parseMarkdown(input: string): Block[] {
  const lines = input.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  let list: OpenList | null = null;

  const flushParagraph = () => {
    if (paragraph.length === 0) return;
    blocks.push({ kind: "paragraph", lines: paragraph.map(parseInline), key: `p\n${paragraph.join("\n")}` });
    paragraph = [];
  };
  const endList = () => {
    if (!list) return;
    const { ordered, start, entries, source } = list;
    blocks.push({
      kind: "list",
      ordered,
      start,
      entries: entries.map((entry) => entry.map(parseInline)),
      key: `l${ordered ? "o" : "u"}${start}\n${source.join("\n")}`,
    });
    list = null;
  };

  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const fence = FENCE.exec(line);
    if (fence) {
      flushParagraph();
      endList();
      const mark = fence[1]!;
      const body: string[] = [];
      let j = i + 1;
      while (j < lines.length && !lines[j]!.trim().startsWith(mark)) body.push(lines[j++]!);
      const code = body.join("\n");
      blocks.push({ kind: "code", lang: fence[2] ?? "", code, key: `c${fence[2] ?? ""}\n${code}\n${j < lines.length ? "closed" : ""}` });
      i = j; // the closing line (or the end) is consumed
      continue;
    }
    const item = ITEM.exec(line);
    if (item) {
      flushParagraph();
      const ordered = item[2] !== undefined;
      if (!list || list.ordered !== ordered) {
        endList();
        const n: number = ordered ? Number(item[2]) : 1;
        list = { ordered, start: Number.isSafeInteger(n) ? n : 1, entries: [], source: [] };
      }
      list.entries.push([item[3]!]);
      list.source.push(line);
      continue;
    }
    if (line.trim() === "") {
      flushParagraph();
      endList();
      continue;
    }
    const more = list ? CONTINUATION.exec(line) : null;
    if (list && more) {
      list.entries[list.entries.length - 1]!.push(more[1]!.trim());
      list.source.push(line);
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flushParagraph();
      endList();
      blocks.push({ kind: "heading", level: heading[1]!.length, content: parseInline(heading[2]!), key: `h\n${line}` });
      continue;
    }
    endList();
    paragraph.push(line);
  }
  flushParagraph();
  endList();
  return blocks;
}

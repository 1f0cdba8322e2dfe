// Drawing the assistant's answers: the Markdown blocks as elements with
// text nodes only, code blocks with a copy button, and the incremental
// redraw of an answer that grows while it streams.
import { writeClipboard } from "../clipboard.js";
import { parseMarkdown, type Block, type Inline, type InlineLine } from "../core/markdown.js";
import { el, icon } from "../dom.js";

export interface CopyLabels {
  /** The copy button's text. */
  readonly copy: string;
  /** Shown for a moment after copying. */
  readonly copied: string;
}

const COPIED_MS = 1500;

function inline(parts: readonly Inline[], into: HTMLElement): void {
  for (const part of parts) {
    if (part.kind === "text") into.append(part.text);
    else if (part.kind === "code") into.append(el("code", "md-code", part.text));
    else {
      const bold = el("strong");
      inline(part.children, bold);
      into.append(bold);
    }
  }
}

function lines(content: readonly InlineLine[], into: HTMLElement): void {
  content.forEach((line, i) => {
    if (i > 0) into.append(el("br"));
    inline(line, into);
  });
}

/** A copy button that shows a check and `copied` for a moment after copying `text()`. */
export function copyButton(text: () => string, labels: CopyLabels, className = "md-copy"): HTMLButtonElement {
  const button = el("button", className);
  button.type = "button";
  const label = el("span", undefined, labels.copy);
  button.append(icon("copy"), label);
  let timer: ReturnType<typeof setTimeout> | null = null;
  button.addEventListener("click", () => {
    void writeClipboard(text()).then(() => {
      if (timer) clearTimeout(timer);
      button.replaceChildren(icon("check"), el("span", undefined, labels.copied));
      button.classList.add("copied");
      timer = setTimeout(() => {
        timer = null;
        button.replaceChildren(icon("copy"), label);
        button.classList.remove("copied");
      }, COPIED_MS);
    }).catch(() => {});
  });
  return button;
}

/** A frame with the language name and a copy button above the code. */
export function codeBlock(code: string, labels: CopyLabels, lang: string): HTMLElement {
  const frame = el("div", "md-block");
  const bar = el("div", "md-block-bar");
  bar.append(el("span", "md-lang", lang), copyButton(() => code, labels));
  const pre = el("pre", "md-pre");
  pre.append(el("code", undefined, code));
  frame.append(bar, pre);
  return frame;
}

function blockElement(block: Block, labels: CopyLabels): HTMLElement {
  switch (block.kind) {
    case "code":
      return codeBlock(block.code, labels, block.lang);
    case "heading": {
      const p = el("p", `md-heading md-h${block.level}`);
      inline(block.content, p);
      return p;
    }
    case "list": {
      const list = el(block.ordered ? "ol" : "ul", "md-list");
      if (block.ordered && block.start !== 1) (list as HTMLOListElement).start = block.start;
      for (const entry of block.entries) {
        const li = el("li");
        lines(entry, li);
        list.append(li);
      }
      return list;
    }
    case "paragraph": {
      const p = el("p", "md-p");
      lines(block.lines, p);
      return p;
    }
  }
}

const KEYS = new WeakMap<HTMLElement, string[]>();

/**
 * Draws `text` into `container`, keeping the leading blocks that are the
 * same as last time: a streaming answer redraws only its growing tail.
 */
export function drawMarkdown(container: HTMLElement, text: string, labels: CopyLabels): void {
  const blocks = parseMarkdown(text);
  const before = KEYS.get(container) ?? [];
  let same = 0;
  while (same < blocks.length && same < before.length && blocks[same]!.key === before[same]) same++;
  while (container.childNodes.length > same) container.lastChild!.remove();
  for (let i = same; i < blocks.length; i++) container.append(blockElement(blocks[i]!, labels));
  KEYS.set(container, blocks.map((b) => b.key));
}

/** The rendered content of an answer. */
export function renderMarkdown(text: string, labels: CopyLabels): HTMLElement {
  const container = el("div", "md");
  drawMarkdown(container, text, labels);
  return container;
}

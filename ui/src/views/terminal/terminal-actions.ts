// What the terminal's keys and context menu do: copy, paste, select all,
// find, save the output, clear and the highlight switch; and every paste
// the browser itself makes into the terminal.
import type { Terminal } from "@xterm/xterm";
import { api } from "../../api.js";
import { readClipboard, writeClipboard } from "../../clipboard.js";
import { errorText } from "../../core/errors.js";
import type { OutputHighlighter } from "../../core/highlighter.js";
import { translator } from "../../core/i18n.js";
import { PREF, writePref } from "../../core/prefs.js";
import { STRIP_SHORTCUT } from "../../core/session-keys.js";
import { copiedText, outputFileName, outputText, pastedText } from "../../core/terminal-text.js";
import type { MenuEntry } from "../../menu.js";
import { alertText, saveDialog } from "../../shell.js";
import { TERM_TEXTS } from "../../texts/term.js";
import type { TerminalSetup, TerminalView } from "../session-contracts.js";
import { focusStrip } from "../strip-focus.js";

const t = translator(TERM_TEXTS);

/** The parts of a terminal view the actions work on. */
export interface ActionTarget {
  readonly term: Terminal;
  readonly setup: TerminalSetup;
  readonly highlighter: OutputHighlighter;
  readonly find: TerminalView["find"];
  bufferLines(): string[];
}

export function copySelection(view: ActionTarget): void {
  const text = copiedText(view.term.getSelection());
  if (text) writeClipboard(text).catch(() => {});
}

/**
 * Text the user did not type, into the terminal as a paste: through the
 * paste filter, then bracketed by xterm.js when the program asked for it.
 * Every paste goes this way.
 */
export function pasteText(view: Pick<ActionTarget, "term">, text: string): void {
  const clean = pastedText(text);
  if (clean) view.term.paste(clean);
}

export async function pasteClipboard(view: ActionTarget): Promise<void> {
  const text = await readClipboard().catch(() => "");
  pasteText(view, text);
  view.term.focus();
}

/**
 * A paste event of the page inside the terminal (the primary selection on
 * a middle click, Shift+Insert), taken in the capture phase before xterm.js
 * would send it unfiltered.
 */
export function takePasteEvent(view: Pick<ActionTarget, "term">, event: ClipboardEvent): void {
  event.preventDefault();
  event.stopPropagation();
  pasteText(view, event.clipboardData?.getData("text/plain") ?? "");
}

async function saveOutput(view: ActionTarget): Promise<void> {
  try {
    const path = await saveDialog({
      defaultPath: outputFileName(view.setup.name(), new Date()),
      filters: [{ name: t("term.textFiles"), extensions: ["log", "txt"] }],
    });
    if (!path) return;
    await api.saveTextFile(path, outputText(view.bufferLines()));
  } catch (err) {
    alertText(errorText(err));
  }
}

function toggleHighlight(view: ActionTarget): void {
  view.highlighter.enabled = !view.highlighter.enabled;
  writePref(PREF.terminalHighlight, view.highlighter.enabled ? "1" : "0");
}

/** The context menu, built fresh on every right click. */
export function menuEntries(view: ActionTarget): MenuEntry[] {
  const { term, setup } = view;
  const entries: MenuEntry[] = [
    { label: t("term.copy"), icon: "copy", shortcut: "Ctrl+Shift+C", disabled: !term.hasSelection(), action: () => copySelection(view) },
    { label: t("term.paste"), icon: "paste", shortcut: "Ctrl+Shift+V", disabled: !setup.connected(), action: () => void pasteClipboard(view) },
    { label: t("term.selectAll"), icon: "select-all", action: () => term.selectAll() },
  ];
  if (setup.kind !== "local") entries.push({ label: t("find.menu"), icon: "search", shortcut: "Ctrl+F", action: () => view.find.open() });
  // The way out of the terminal by keyboard, named where the user looks for the terminal's keys.
  entries.push({ label: t("term.toTabs"), icon: "to-tabs", shortcut: STRIP_SHORTCUT, action: () => focusStrip(term.element) });
  entries.push("separator");
  const group = setup.menuGroup?.() ?? [];
  if (group.length > 0) entries.push(...group, "separator");
  entries.push(
    { label: t("term.saveOutput"), icon: "download", action: () => void saveOutput(view) },
    { label: t("term.clear"), icon: "eraser", action: () => term.clear() },
    "separator",
    { label: t("term.highlight"), ...(view.highlighter.enabled ? { icon: "check" as const } : {}), action: () => toggleHighlight(view) },
  );
  entries.push(...(setup.menuTail?.() ?? []));
  return entries;
}

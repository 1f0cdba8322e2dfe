// Small DOM helpers shared by every view: elements with text (never markup),
// icons, marked texts and the page's language attribute.
import { hasKey, lookup, type TextTable } from "./core/i18n.js";
import { ICONS, type IconName } from "./icons.js";

const SVG = "http://www.w3.org/2000/svg";

/** A new element with an optional class and text. */
export function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/**
 * A new modal dialog element. WebKit makes a dialog without a tabindex a
 * stop of the Tab key between its last control and its first; -1 keeps it
 * out of the round (the page's own dialogs carry the same attribute).
 */
export function dialogElement(className: string): HTMLDialogElement {
  const dialog = el("dialog", className);
  dialog.tabIndex = -1;
  return dialog;
}

/**
 * Whether no usable element has the focus: it is on the body, or on an
 * element gone from the page, not shown (WebKit leaves it on the field of
 * a dialog that closed when it could not give it back) or disabled.
 */
export function focusLost(): boolean {
  const now = document.activeElement;
  return !now || now === document.body || !now.isConnected || now.getClientRects().length === 0 || now.matches(":disabled");
}

const takesFocus = (node: HTMLElement) => node.isConnected && node.tabIndex >= 0 && !node.matches(":disabled") && node.getClientRects().length > 0;

/**
 * After a dialog closed, when the focus was lost: back to the element that
 * opened it, or, when the dialog's step hid that one (creating the vault
 * hides "Create vault"), to the first shown control of its group, the one
 * that took its place.
 */
export function focusSuccessor(opener: Element | null): void {
  if (!focusLost() || !(opener instanceof HTMLElement) || opener === document.body) return;
  if (takesFocus(opener)) return opener.focus();
  const group = opener.parentElement;
  if (!group?.isConnected) return;
  [...group.querySelectorAll<HTMLElement>("button, input, select, textarea, [tabindex]")].find(takesFocus)?.focus();
}

/** Finds a required element of the page by id. */
export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing page element #${id}`);
  return node as T;
}

/** Puts the icon symbols at the beginning of the body, once. */
export function installIcons(): void {
  if (document.getElementById("icon-sprite")) return;
  const sprite = document.createElementNS(SVG, "svg");
  sprite.id = "icon-sprite";
  sprite.setAttribute("aria-hidden", "true");
  sprite.setAttribute("class", "icon-sprite");
  for (const [name, path] of Object.entries(ICONS)) {
    const symbol = document.createElementNS(SVG, "symbol");
    symbol.id = `i-${name}`;
    symbol.setAttribute("viewBox", "0 0 24 24");
    const shape = document.createElementNS(SVG, "path");
    shape.setAttribute("d", path);
    symbol.append(shape);
    sprite.append(symbol);
  }
  document.body.prepend(sprite);
}

/** An inline icon referring to the symbol "i-" + name, hidden from assistive technology. */
export function icon(name: IconName, extraClass?: string): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", extraClass ? `i ${extraClass}` : "i");
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS(SVG, "use");
  use.setAttribute("href", `#i-${name}`);
  svg.append(use);
  return svg;
}

/** Fills every element marked with `data-icon="name"` under root with its icon. */
export function fillIcons(root: ParentNode = document): void {
  for (const node of root.querySelectorAll<HTMLElement>("[data-icon]")) {
    const name = node.dataset.icon as IconName;
    if (!(name in ICONS) || node.querySelector(":scope > svg.i")) continue;
    node.prepend(icon(name));
  }
}

const MARKERS: ReadonlyArray<[string, (node: HTMLElement, text: string) => void]> = [
  ["data-i18n", (node, text) => (node.textContent = text)],
  ["data-i18n-title", (node, text) => (node.title = text)],
  ["data-i18n-placeholder", (node, text) => node.setAttribute("placeholder", text)],
  ["data-i18n-aria", (node, text) => node.setAttribute("aria-label", text)],
];

/** Writes the table's texts into the elements under root marked with its keys. */
export function applyTexts(table: TextTable, root: ParentNode = document): void {
  for (const [attribute, write] of MARKERS) {
    for (const node of root.querySelectorAll<HTMLElement>(`[${attribute}]`)) {
      const key = node.getAttribute(attribute) ?? "";
      if (hasKey(table, key)) write(node, lookup(table, key));
    }
  }
}

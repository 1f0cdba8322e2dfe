// The page's context menu: one open at a time, kept inside the window,
// closed by a press outside, Escape, losing the focus or a resize.
import { el, icon } from "./dom.js";
import type { IconName } from "./icons.js";

export interface MenuItem {
  label: string;
  icon?: IconName;
  shortcut?: string;
  danger?: boolean;
  disabled?: boolean;
  action: () => void;
}

export type MenuEntry = MenuItem | "separator";

let open: { menu: HTMLElement; teardown: () => void; returnFocus: () => void } | null = null;

export function closeContextMenu(): void {
  if (!open) return;
  const { menu, teardown } = open;
  open = null;
  teardown();
  menu.remove();
}

/**
 * Where the focus goes back to after an action or Escape: the element that
 * had it when the menu opened, unless something else took it meanwhile
 * (removing the focused menu item leaves the focus on the body).
 */
function focusReturner(menu: HTMLElement): () => void {
  const before = document.activeElement;
  return () => {
    const now = document.activeElement;
    const lost = now === null || now === document.body || menu.contains(now) || !now.isConnected;
    if (lost && before instanceof HTMLElement && before !== document.body && before.isConnected) before.focus();
  };
}

function itemButton(item: MenuItem): HTMLButtonElement {
  const button = el("button", "menu-item");
  button.type = "button";
  button.setAttribute("role", "menuitem");
  if (item.danger) button.classList.add("danger");
  button.disabled = Boolean(item.disabled);
  button.append(item.icon ? icon(item.icon) : el("span", "i i-space"));
  button.append(el("span", "menu-label", item.label));
  if (item.shortcut) button.append(el("span", "menu-shortcut", item.shortcut));
  button.addEventListener("click", () => {
    if (item.disabled) return;
    const returnFocus = open?.returnFocus;
    closeContextMenu();
    // Back first, so that a dialog the action opens returns the focus there
    // when it closes; and again should the action have removed what has it.
    returnFocus?.();
    item.action();
    returnFocus?.();
  });
  return button;
}

/** Top-left corner that keeps a box of the given size 4 px inside the window. */
export function placeMenu(x: number, y: number, width: number, height: number, winW: number, winH: number): [number, number] {
  return [Math.max(0, Math.min(x, winW - width - 4)), Math.max(0, Math.min(y, winH - height - 4))];
}

export function showContextMenu(x: number, y: number, items: readonly MenuEntry[]): void {
  closeContextMenu();
  const menu = el("div", "context-menu");
  const returnFocus = focusReturner(menu);
  menu.setAttribute("role", "menu");
  for (const item of items) menu.append(item === "separator" ? el("div", "menu-separator") : itemButton(item));
  document.body.append(menu);
  const box = menu.getBoundingClientRect();
  const [left, top] = placeMenu(x, y, box.width, box.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  menu.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();

  const onPress = (event: PointerEvent) => {
    if (!menu.contains(event.target as Node)) closeContextMenu();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      closeContextMenu();
      returnFocus();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      moveFocus(menu, event.key === "ArrowDown" ? 1 : -1);
    }
  };
  const onClose = () => closeContextMenu();
  document.addEventListener("pointerdown", onPress, true);
  document.addEventListener("keydown", onKey, true);
  window.addEventListener("blur", onClose);
  window.addEventListener("resize", onClose);
  open = {
    menu,
    returnFocus,
    teardown: () => {
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onClose);
      window.removeEventListener("resize", onClose);
    },
  };
}

function moveFocus(menu: HTMLElement, step: number): void {
  const buttons = [...menu.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
  if (buttons.length === 0) return;
  const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
  buttons[(at + step + buttons.length) % buttons.length]!.focus();
}

/** Opens a menu at an element's lower left corner, 4 px below it. */
export function showMenuBelow(anchor: HTMLElement, items: readonly MenuEntry[]): void {
  const box = anchor.getBoundingClientRect();
  showContextMenu(box.left, box.bottom + 4, items);
}

/** Keeps the browser's own context menu to text fields and editable elements. */
export function suppressBrowserMenu(): void {
  document.addEventListener("contextmenu", (event) => {
    const target = event.target as HTMLElement | null;
    const editable = target?.closest("input, textarea, [contenteditable]:not([contenteditable='false'])");
    if (!editable) event.preventDefault();
  });
}

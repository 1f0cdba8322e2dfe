// The tab manager: one tab per open session in the strip `tabs`, one view
// block per tab in the stack `views`, the empty state while none is open.
import { onLanguageChange, translator } from "../core/i18n.js";
import { revealScroll, sessionKey, stepIndex } from "../core/session-keys.js";
import { TabList } from "../core/tab-list.js";
import { serialSummary } from "../core/format.js";
import { targetText } from "../core/open-request.js";
import type { Connection, Protocol } from "../core/types.js";
import { Disposable } from "../disposable.js";
import { byId, el, icon } from "../dom.js";
import { showContextMenu, showMenuBelow, type MenuEntry } from "../menu.js";
import { SESSION_TEXTS } from "../texts/session.js";
import type { IconName } from "../icons.js";
import type { ShellChoice } from "../core/local-shells.js";
import { multiExecMarker } from "./multiexec-view.js";
import type { MultiExecControl, OpenOptions, ViewHandle } from "./session-contracts.js";
import { FOCUS_STRIP_EVENT } from "./strip-focus.js";

const t = translator(SESSION_TEXTS);

/** Builds a session view into its block; answers its handle. */
export type ViewFactory = (connection: Connection, options: OpenOptions, block: HTMLElement) => ViewHandle;

export interface TabManagerOptions {
  /** The number of tabs after every change. */
  changed: (count: number) => void;
  /** The active view's handle, or null when no tab is left. */
  activeChanged: (handle: ViewHandle | null) => void;
  multiExec: MultiExecControl;
  /** The session views that exist, by protocol. */
  views: Partial<Record<Protocol, ViewFactory>>;
  /** The local shell view, when it exists. */
  local?: (shell: ShellChoice, block: HTMLElement) => ViewHandle;
}

/** What a tab button shows. */
interface TabLook {
  name: string;
  icon: IconName;
  iconClass: string;
  title: () => string;
  multiExec: boolean;
}

function lookOf(connection: Connection): TabLook {
  const serial = connection.protocol === "serial";
  return {
    name: connection.name,
    icon: connection.protocol,
    iconClass: connection.protocol,
    title: () =>
      serial ? t("serial.tabTip", { port: connection.host, settings: serialSummary(connection.serial) }) : targetText(connection),
    multiExec: connection.protocol === "ssh",
  };
}

interface Tab {
  id: number;
  button: HTMLElement;
  closeButton: HTMLButtonElement;
  view: HTMLElement;
  release: () => void;
  session: ViewHandle;
}

const EMPTY_HANDLE: ViewHandle = { focus: () => {}, shown: () => {}, dispose: () => {} };

export class TabManager extends Disposable {
  readonly #strip = byId("tabs");
  readonly #stack = byId("views");
  readonly #empty = byId("empty-state");
  readonly #list = new TabList<Tab>();
  #nextId = 1;

  constructor(private readonly options: TabManagerOptions) {
    super();
    this.#strip.hidden = true;
    // Before any view's own listeners: a terminal or a desktop takes every key it is given.
    this.listen(window, "keydown", (event: KeyboardEvent) => this.#onWindowKey(event), { capture: true });
    this.listen(this.#stack, FOCUS_STRIP_EVENT, () => this.focusStrip());
    const observer = new ResizeObserver(() => this.#reveal());
    observer.observe(this.#strip);
    this.register(() => observer.disconnect());
  }

  get tabs(): readonly Tab[] {
    return this.#list.items;
  }

  /** Whether connections of this protocol open in a tab. */
  canOpen(protocol: Protocol): boolean {
    return Boolean(this.options.views[protocol]);
  }

  /** Adds a tab for the connection and builds its view; nothing when the protocol has no view. */
  open(connection: Connection, openOptions: OpenOptions): void {
    const factory = this.options.views[connection.protocol];
    if (!factory) return;
    const tab = this.#add(lookOf(connection));
    // The closure keeps the caller's hook only, never its options (they hold the typed secret).
    const stateChanged = openOptions.onStateChange;
    const options: OpenOptions = {
      ...openOptions,
      onStateChange: () => {
        stateChanged();
        if (this.#list.active === tab) this.options.activeChanged(tab.session);
      },
      abandon: () => this.close(tab),
    };
    tab.session = factory(connection, options, tab.view);
    if (this.#list.active === tab) {
      this.options.activeChanged(tab.session);
      tab.session.focus();
    }
    this.options.changed(this.#list.items.length);
  }

  /** Adds a tab for a local shell; nothing while the local view does not exist. */
  openLocal(shell: ShellChoice): void {
    const factory = this.options.local;
    if (!factory) return;
    const tab = this.#add({
      name: shell.name,
      icon: "laptop",
      iconClass: "local",
      title: () => t("local.tabTip", { shell: shell.name }),
      multiExec: false,
    });
    tab.session = factory(shell, tab.view);
    if (this.#list.active === tab) {
      this.options.activeChanged(tab.session);
      tab.session.focus();
    }
    this.options.changed(this.#list.items.length);
  }

  activate(tab: Tab): void {
    if (!this.#list.activate(tab)) return;
    for (const other of this.#list.items) {
      other.button.classList.toggle("active", other === tab);
      other.button.setAttribute("aria-selected", String(other === tab));
      // Tab reaches the strip at its active tab; the arrows move between tabs.
      other.button.tabIndex = other === tab ? 0 : -1;
      other.view.hidden = other !== tab;
    }
    this.#empty.hidden = true;
    this.#reveal();
    tab.session.shown();
    tab.session.focus();
    this.options.activeChanged(tab.session);
  }

  /** Activates the tab `step` places from the active one, wrapping around; its view takes the focus. */
  step(step: number): void {
    const items = this.#list.items;
    const active = this.#list.active;
    if (!active) return;
    const to = items[stepIndex(items.indexOf(active), step, items.length)];
    if (to) this.activate(to);
  }

  /** Moves the focus to the active tab in the strip (the view's own listeners let go of the keys). */
  focusStrip(): void {
    this.#list.active?.button.focus();
  }

  close(tab: Tab): void {
    if (!this.#list.items.includes(tab)) return;
    tab.release();
    try {
      tab.session.dispose();
    } finally {
      tab.button.remove();
      tab.view.remove();
      const next = this.#list.remove(tab);
      if (next) this.activate(next);
      else if (next === null) this.#showEmpty();
      this.#strip.hidden = this.#list.items.length === 0;
      this.#reveal();
      this.options.changed(this.#list.items.length);
      this.#settleFocus();
    }
  }

  closeAll(): void {
    for (const tab of [...this.#list.items]) this.close(tab);
  }

  override dispose(): void {
    this.closeAll();
    super.dispose();
  }

  #showEmpty(): void {
    this.#empty.hidden = false;
    this.options.activeChanged(null);
  }

  /**
   * A focus left on the page (its element removed with a tab or a menu) or
   * in the strip after a close goes to the active view, or to the empty
   * state's button when no tab is left, so that keys reach what is shown.
   */
  #settleFocus(): void {
    const at = document.activeElement;
    if (at && at !== document.body && !this.#strip.contains(at)) return;
    const active = this.#list.active;
    if (active) active.session.focus();
    else this.#empty.querySelector<HTMLElement>("button:not(:disabled)")?.focus();
  }

  /**
   * The window's keys: Ctrl+PageUp and Ctrl+PageDown switch tabs from
   * anywhere but a dialog or a menu; Ctrl+Shift+Tab leaves a session's view
   * for its tab. Taken here, they never reach the view.
   */
  #onWindowKey(event: KeyboardEvent): void {
    const key = sessionKey(event);
    if (key === null || this.#list.active === null) return;
    if (document.querySelector("dialog[open], .context-menu")) return;
    const target = event.target instanceof Node ? event.target : null;
    if (key === "strip" && !(target && this.#stack.contains(target))) return;
    event.preventDefault();
    event.stopPropagation();
    if (key === "strip") this.focusStrip();
    else this.step(key === "next" ? 1 : -1);
  }

  /** Scrolls the strip so that the active tab is in view (after a change of the active tab or of the strip's size). */
  #reveal(): void {
    const button = this.#list.active?.button;
    if (!button || this.#strip.hidden) return;
    const strip = this.#strip.getBoundingClientRect();
    const box = button.getBoundingClientRect();
    const scroll = this.#strip.scrollLeft;
    const next = revealScroll(scroll, this.#strip.clientWidth, box.left - strip.left - this.#strip.clientLeft + scroll, box.width);
    if (next !== scroll) this.#strip.scrollLeft = next;
  }

  /** Left, Right, Home and End move the focus along the strip; Enter or Space activates; Delete closes. */
  #onKey(tab: Tab, event: KeyboardEvent): void {
    const items = this.#list.items;
    const at = items.indexOf(tab);
    let to: Tab | undefined;
    switch (event.key) {
      case "ArrowRight":
        to = items[(at + 1) % items.length];
        break;
      case "ArrowLeft":
        to = items[(at - 1 + items.length) % items.length];
        break;
      case "Home":
        to = items[0];
        break;
      case "End":
        to = items[items.length - 1];
        break;
      case "Enter":
      case " ":
        this.activate(tab);
        break;
      case "Delete":
        this.close(tab);
        break;
      default:
        return;
    }
    event.preventDefault();
    to?.button.focus();
  }

  #add(look: TabLook): Tab {
    const id = this.#nextId++;
    const view = el("div", "view");
    view.dataset.tab = String(id);
    view.id = `view-${id}`;
    view.setAttribute("role", "tabpanel");
    view.setAttribute("aria-labelledby", `tab-${id}-name`);
    const button = el("div", "tab");
    button.setAttribute("role", "tab");
    button.id = `tab-${id}`;
    button.setAttribute("aria-controls", view.id);
    button.tabIndex = -1;
    button.dataset.tab = String(id);
    const name = el("span", "tab-name", look.name);
    name.id = `tab-${id}-name`;
    // The tab is named by its title alone, not by the close button and marker inside it.
    button.setAttribute("aria-labelledby", name.id);
    button.append(icon(look.icon, `tab-icon ${look.iconClass}`), name);
    const marker = look.multiExec ? multiExecMarker(button, this.options.multiExec) : null;
    if (marker) button.append(marker.marker);
    const closeButton = el("button", "tab-close");
    closeButton.type = "button";
    // Not a stop of its own: Delete closes the focused tab.
    closeButton.tabIndex = -1;
    closeButton.append(icon("close"));
    button.append(closeButton);

    const tab: Tab = { id, button, closeButton, view, release: () => {}, session: EMPTY_HANDLE };
    const render = () => {
      button.title = look.title();
      closeButton.title = t("tabs.close");
      closeButton.setAttribute("aria-label", t("tabs.close"));
    };
    render();
    const unlanguage = onLanguageChange(render);
    tab.release = () => {
      marker?.release();
      unlanguage();
    };

    button.addEventListener("click", () => this.activate(tab));
    button.addEventListener("auxclick", (event) => {
      if (event.button !== 1) return;
      event.preventDefault();
      this.close(tab);
    });
    // A middle press would start the browser's autoscroll.
    button.addEventListener("mousedown", (event) => {
      if (event.button === 1) event.preventDefault();
    });
    closeButton.addEventListener("click", (event) => {
      event.stopPropagation();
      this.close(tab);
    });
    button.addEventListener("keydown", (event) => {
      if (event.target === button) this.#onKey(tab, event);
    });
    button.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      // From the keyboard (the menu key) the point is not on the tab: the menu opens below it.
      const box = button.getBoundingClientRect();
      const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
      if (inside) showContextMenu(event.clientX, event.clientY, this.#menu(tab));
      else showMenuBelow(button, this.#menu(tab));
    });

    this.#stack.append(view);
    this.#strip.append(button);
    this.#strip.hidden = false;
    this.#list.add(tab);
    this.activate(tab);
    return tab;
  }

  /** The tab menu; after each of its actions the active view has the focus. */
  #menu(tab: Tab): MenuEntry[] {
    const then = (run: () => void) => () => {
      run();
      this.#settleFocus();
    };
    return [
      { label: t("tabs.close"), icon: "close", action: then(() => this.close(tab)) },
      {
        label: t("tabs.closeOthers"),
        disabled: this.#list.items.length < 2,
        action: then(() => {
          for (const other of this.#list.others(tab)) this.close(other);
        }),
      },
      { label: t("tabs.closeAll"), action: then(() => this.closeAll()) },
    ];
  }
}

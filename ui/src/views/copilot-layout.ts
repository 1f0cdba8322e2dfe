// Showing, hiding and sizing the assistant panel: the main element's
// column, the splitter drag and the two remembered preferences.
import { DEFAULT_PANEL_WIDTH, panelWidth } from "../core/copilot.js";
import { PREF, readNumberPref, readPref, writePref } from "../core/prefs.js";
import { Disposable } from "../disposable.js";
import type { PanelDom } from "./copilot-dom.js";

/** Whether the panel was open when the program last ran. */
export function openLastTime(): boolean {
  return readPref(PREF.copilotOpen) === "1";
}

export class PanelLayout extends Disposable {
  readonly #main: HTMLElement;

  /** `shown` runs after every showing, with whether the caller asked for the focus. */
  constructor(private readonly dom: PanelDom, private readonly shown: (focus: boolean) => void) {
    super();
    this.#main = dom.root.closest<HTMLElement>(".main") ?? document.body;
    this.#wireSplitter();
    const stored = readNumberPref(PREF.copilotWidth);
    this.applyWidth(stored ?? DEFAULT_PANEL_WIDTH);
  }

  get visible(): boolean {
    return !this.dom.root.hidden;
  }

  /** Restores the open state remembered last time, without storing it again. */
  restore(): void {
    if (openLastTime()) this.show(true, { remember: false });
  }

  show(on: boolean, { remember = true, focus = false }: { remember?: boolean; focus?: boolean } = {}): void {
    this.dom.root.hidden = !on;
    this.dom.splitter.hidden = !on;
    this.#main.classList.toggle("copilot-open", on);
    this.dom.toolbarButton.classList.toggle("on", on);
    this.dom.toolbarButton.setAttribute("aria-pressed", String(on));
    if (remember) writePref(PREF.copilotOpen, on ? "1" : "0");
    if (on) this.shown(focus);
  }

  toggle(): void {
    this.show(!this.visible, { focus: true });
  }

  applyWidth(wanted: number): void {
    this.#main.style.setProperty("--copilot-width", `${panelWidth(wanted, window.innerWidth)}px`);
  }

  #wireSplitter(): void {
    const splitter = this.dom.splitter;
    let reference: number | null = null;
    this.listen(splitter, "pointerdown", (event: PointerEvent) => {
      if (event.button !== 0) return;
      event.preventDefault();
      splitter.setPointerCapture(event.pointerId);
      splitter.classList.add("dragging");
      reference = this.#main.getBoundingClientRect().right - 8;
    });
    this.listen(splitter, "pointermove", (event: PointerEvent) => {
      if (reference !== null) this.applyWidth(reference - event.clientX);
    });
    const release = (event: PointerEvent) => {
      if (reference === null) return;
      reference = null;
      splitter.classList.remove("dragging");
      if (splitter.hasPointerCapture(event.pointerId)) splitter.releasePointerCapture(event.pointerId);
      writePref(PREF.copilotWidth, String(this.dom.root.getBoundingClientRect().width));
    };
    this.listen(splitter, "pointerup", release);
    this.listen(splitter, "pointercancel", release);
  }
}

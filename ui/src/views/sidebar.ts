// The sidebar's tabs and the splitter that sets its width.
import { PREF, readNumberPref, writePref } from "../core/prefs.js";
import { Disposable } from "../disposable.js";
import { byId } from "../dom.js";

export type SideTab = "tree" | "files" | "snippets";

const PANELS: Record<SideTab, string> = { tree: "tree-panel", files: "files-panel", snippets: "snippets-panel" };

/** The width applied for a wanted width: at least 200 px, at most 60 % of the window. */
export function clampSidebarWidth(width: number, windowWidth: number): number {
  return Math.max(200, Math.min(width, windowWidth * 0.6));
}

export class Sidebar extends Disposable {
  #chosenByHand = false;

  constructor() {
    super();
    for (const input of this.#inputs()) {
      this.listen(input, "change", () => {
        if (!input.checked) return;
        this.#chosenByHand = true;
        this.#show(input.value as SideTab);
      });
    }
    this.#wireSplitter();
  }

  #inputs(): HTMLInputElement[] {
    return [...document.querySelectorAll<HTMLInputElement>('input[name="side-tab"]')];
  }

  #show(tab: SideTab): void {
    for (const [name, id] of Object.entries(PANELS)) byId(id).hidden = name !== tab;
    for (const input of this.#inputs()) input.checked = input.value === tab;
  }

  /** Shows the tab of a panel that a view has mounted into. */
  enableTab(tab: SideTab): void {
    const input = this.#inputs().find((i) => i.value === tab);
    const label = input?.closest("label");
    if (label) label.hidden = false;
    document.getElementById("sidebar")?.classList.toggle("tabbed", this.#inputs().some((i) => !i.closest("label")?.hidden && i.value !== "tree"));
  }

  /** The automatic switch to the files tab; never after the user chose a tab. */
  offerFiles(): void {
    if (!this.#chosenByHand) this.#show("files");
  }

  applyStoredWidth(): void {
    const width = readNumberPref(PREF.sidebarWidth);
    if (width !== null) this.applyWidth(width);
  }

  applyWidth(width: number): void {
    const main = document.querySelector<HTMLElement>(".main");
    main?.style.setProperty("--sidebar-width", `${clampSidebarWidth(width, window.innerWidth)}px`);
  }

  #wireSplitter(): void {
    const splitter = byId("splitter");
    const main = document.querySelector<HTMLElement>(".main");
    if (!main) return;
    let dragging = false;
    this.listen(splitter, "pointerdown", (event: PointerEvent) => {
      dragging = true;
      splitter.setPointerCapture(event.pointerId);
      splitter.classList.add("dragging");
      event.preventDefault();
    });
    this.listen(splitter, "pointermove", (event: PointerEvent) => {
      if (dragging) this.applyWidth(event.clientX - (main.getBoundingClientRect().left + 8));
    });
    const stop = (event: PointerEvent) => {
      if (!dragging) return;
      dragging = false;
      splitter.classList.remove("dragging");
      if (splitter.hasPointerCapture(event.pointerId)) splitter.releasePointerCapture(event.pointerId);
      writePref(PREF.sidebarWidth, String(byId("sidebar").getBoundingClientRect().width));
    };
    this.listen(splitter, "pointerup", stop);
    this.listen(splitter, "pointercancel", stop);
  }
}

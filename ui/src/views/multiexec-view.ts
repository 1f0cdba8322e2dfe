// Where MultiExec shows on the page: the toolbar button, the banner above
// every SSH terminal, the marker on SSH tab buttons and the entry of the
// terminal's context menu. Each follows MultiExec and the language until
// it is released.
import { onLanguageChange, translator } from "../core/i18n.js";
import { MultiExec } from "../core/multiexec.js";
import { Disposable } from "../disposable.js";
import { byId, el, icon } from "../dom.js";
import type { MenuItem } from "../menu.js";
import { MX_TEXTS } from "../texts/multiexec.js";
import type { MultiExecControl } from "./session-contracts.js";

const t = translator(MX_TEXTS);

/** The page's one MultiExec (off at start, never stored). */
export function createMultiExec(): MultiExecControl {
  return new MultiExec();
}

/** Sets a node's text only when it differs (an equal write still replaces the node's text). */
function setText(node: HTMLElement, value: string): void {
  if (node.textContent !== value) node.textContent = value;
}

/** Runs `render` now and after every MultiExec or language change; answers the remover. */
function follow(mx: MultiExecControl, render: () => void): () => void {
  const stopMx = mx.subscribe(render);
  const stopLang = onLanguageChange(render);
  render();
  return () => {
    stopMx();
    stopLang();
  };
}

/** The toolbar button `btn-multiexec`, first in the toolbar's tool slot. */
export class MultiExecButton extends Disposable {
  readonly button = el("button", "tb-btn multiexec-btn");

  constructor(private readonly mx: MultiExecControl) {
    super();
    const b = this.button;
    b.id = "btn-multiexec";
    b.type = "button";
    const label = el("span");
    b.append(icon("keyboard"), label);
    byId("toolbar-tools").prepend(b);
    this.register(() => b.remove());
    this.listen(b, "click", () => this.mx.toggle());
    this.register(follow(mx, () => {
      label.textContent = t("toolbar.multiexec");
      b.title = t("toolbar.multiexecTip");
      b.disabled = !mx.available;
      b.classList.toggle("on", mx.enabled);
      b.setAttribute("aria-pressed", String(mx.enabled));
    }));
  }
}

/**
 * Puts the banner at the top of an SSH tab's view block: hidden while
 * MultiExec is off, else the count of live sessions and a button that
 * switches it off. Answers the function that removes it.
 */
export function mountMultiExecBanner(block: HTMLElement, mx: MultiExecControl): () => void {
  const banner = el("div", "multiexec-banner");
  banner.setAttribute("role", "status");
  const text = el("span", "multiexec-text");
  const off = el("button", "btn multiexec-off");
  off.type = "button";
  off.addEventListener("click", () => mx.set(false));
  banner.append(icon("keyboard"), text, off);
  block.prepend(banner);
  // Sessions connecting and ending notify every tab: a banner that is off
  // writes nothing, so tabs in the background stay untouched.
  const stop = follow(mx, () => {
    if (banner.hidden !== !mx.enabled) banner.hidden = !mx.enabled;
    if (!mx.enabled) return;
    setText(text, t("mx.banner", { n: mx.count }));
    setText(off, t("mx.off"));
  });
  return () => {
    stop();
    banner.remove();
  };
}

/**
 * The marker of an SSH tab button (to be placed after the tab's name):
 * while MultiExec is on it shows with the tooltip "mx.tabTip" and the tab
 * has the class `multiexec`. `release` stops following and removes it.
 */
export function multiExecMarker(tab: HTMLElement, mx: MultiExecControl): { marker: HTMLElement; release: () => void } {
  const marker = el("span", "tab-mx");
  marker.append(icon("keyboard"));
  const stop = follow(mx, () => {
    marker.hidden = !mx.enabled;
    marker.title = t("mx.tabTip");
    tab.classList.toggle("multiexec", mx.enabled);
  });
  return {
    marker,
    release: () => {
      stop();
      marker.remove();
      tab.classList.remove("multiexec");
    },
  };
}

/** The terminal menu's entry that switches MultiExec on or off (a check while on). */
export function multiExecMenuEntry(mx: MultiExecControl): MenuItem {
  return { label: t("mx.menu"), icon: mx.enabled ? "check" : undefined, action: () => mx.toggle() };
}

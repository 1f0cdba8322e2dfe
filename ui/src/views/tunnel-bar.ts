// The tunnel bar of an SSH tab: one item per port forward with its state.
import { onLanguageChange, translator } from "../core/i18n.js";
import { tunnelItem, tunnelLook, tunnelTip, type TunnelStatus } from "../core/tunnel-format.js";
import { el, icon } from "../dom.js";
import { SESSION_TEXTS } from "../texts/session.js";

const t = translator(SESSION_TEXTS);

export class TunnelBar {
  readonly element = el("div", "tunnel-bar");
  readonly #title = el("span", "tunnel-title");
  readonly #titleText = el("span", "", "");
  readonly #items = el("span", "tunnel-items");
  #list: TunnelStatus[] = [];
  readonly #unlanguage: () => void;

  constructor() {
    this.element.hidden = true;
    this.#title.append(icon("swap-horizontal"), this.#titleText);
    this.element.append(this.#title, this.#items);
    this.#unlanguage = onLanguageChange(() => {
      if (this.#list.length > 0) this.#render();
    });
  }

  /** The whole list replaces the bar's items; an empty list hides it. */
  update(list: TunnelStatus[]): void {
    this.#list = list;
    this.element.hidden = list.length === 0;
    this.#render();
  }

  dispose(): void {
    this.#unlanguage();
    this.element.remove();
  }

  #render(): void {
    this.#titleText.textContent = t("tun.title");
    this.#title.title = t("tun.tip");
    this.#items.replaceChildren(
      ...this.#list.map((status) => {
        const view = tunnelItem(status);
        const node = el("span", "tunnel");
        node.dataset.state = tunnelLook(status);
        node.title = tunnelTip(status, t).join("\n");
        node.append(el("span", "tunnel-dot"), el("b", "tunnel-kind", view.letter), el("span", "tunnel-text", view.text));
        if (view.count) node.append(el("span", "tunnel-count", view.count));
        if (view.error) node.append(el("span", "tunnel-error", view.error));
        return node;
      }),
    );
  }
}

// The inline splash: its status line, then a fade once the first load is done.
import { translator } from "../core/i18n.js";
import { STATUS_TEXTS } from "../texts/status.js";

const t = translator(STATUS_TEXTS);
const MIN_SHOWN_MS = 900;
const FADE_LIMIT_MS = 600;

export class Splash {
  readonly #node: HTMLElement | null = document.getElementById("splash");
  readonly #status: HTMLElement | null = document.getElementById("splash-status");
  readonly #startedAt: number;
  #key = "splash.starting";
  #hidden: Promise<void> | null = null;

  constructor(startedAt: number) {
    this.#startedAt = startedAt;
  }

  status(key: string): void {
    this.#key = key;
    this.render();
  }

  /** Re-renders the status line in the current language. */
  render(): void {
    if (this.#status) this.#status.textContent = t(this.#key);
  }

  /** Shows "ready", keeps the splash for at least 900 ms after start, fades it; resolves once removed. */
  hide(): Promise<void> {
    this.#hidden ??= this.#fade();
    return this.#hidden;
  }

  async #fade(): Promise<void> {
    const node = this.#node;
    if (!node) return;
    this.status("splash.ready");
    const wait = this.#startedAt + MIN_SHOWN_MS - performance.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    await new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        node.remove();
        resolve();
      };
      const timer = setTimeout(done, FADE_LIMIT_MS);
      node.addEventListener("transitionend", done, { once: true });
      node.classList.add("done");
    });
  }
}

// The remote desktop tab: a toolbar (Ctrl+Alt+Del, statistics, status, the
// offer to accept a changed certificate; the last notice is its tooltip)
// above a black stage that holds the desktop's canvas. The behaviour lives
// in core/rdp-session.ts; this module wires it to the DOM: the canvas,
// pointer, wheel and keyboard events, the stage's size, the clock and the
// commands.
import { api, sessionChannel } from "../api.js";
import { readClipboard, writeClipboard } from "../clipboard.js";
import { onLanguageChange, translator } from "../core/i18n.js";
import { expandRuns } from "../core/pixel-runs.js";
import { pointerPosition } from "../core/rdp-input.js";
import { RdpSessionTab, type RdpSessionDeps } from "../core/rdp-session.js";
import { STRIP_SHORTCUT } from "../core/session-keys.js";
import type { Connection } from "../core/types.js";
import { Disposable } from "../disposable.js";
import { el, icon } from "../dom.js";
import type { AnyChannel } from "../shell.js";
import { RDP_TEXTS } from "../texts/rdp.js";
import type { OpenOptions, ViewHandle } from "./session-contracts.js";
import { focusStrip } from "./strip-focus.js";

const t = translator(RDP_TEXTS);

/** A focus this soon after the user's pointer or key in the tab counts as the user's. */
const GESTURE_MS = 1000;

class RdpTab extends Disposable {
  readonly #toolbar = el("div", "rdp-toolbar");
  readonly #cad = el("button", "tb-btn rdp-cad");
  /** Names the strip key; the desktop lets go of the keyboard when the focus leaves it. */
  readonly #toTabs = el("button", "tb-btn icon-only rdp-to-tabs");
  readonly #stats = el("span", "rdp-stats");
  readonly #statsText = el("span", "rdp-stats-text");
  readonly #status = el("span", "rdp-status");
  readonly #accept = el("button", "btn rdp-accept");
  readonly #stage = el("div", "rdp-stage");
  readonly #canvas = el("canvas", "rdp-canvas");
  readonly #context: CanvasRenderingContext2D | null;
  readonly #session: RdpSessionTab;
  /** Mouse buttons pressed on the canvas and not yet released. */
  readonly #held = new Set<number>();
  #gestureAt = -Infinity;
  /** The pixels runs are expanded into: the last such frame's size. */
  #scratch: ImageData | null = null;

  constructor(
    private readonly connection: Connection,
    options: OpenOptions,
    private readonly block: HTMLElement,
  ) {
    super();
    block.classList.add("rdp-view");
    this.#build();
    // A canvas kept in memory: WebKit's accelerated one took about 200 ms per
    // putImageData of a 1024 × 768 frame here (the page painted 3 frames a
    // second under sustained change), this one 1-2 ms.
    this.#context = this.#canvas.getContext("2d", { alpha: false, willReadFrequently: true });
    this.#session = new RdpSessionTab(connection, options, this.#deps());
    this.register(() => this.#session.dispose());
    this.#wire();
    this.#renderTexts();
    this.register(onLanguageChange(() => this.#renderTexts()));
  }

  handle(): ViewHandle {
    return {
      focus: () => this.#canvas.focus(),
      shown: () => this.#repaint(),
      dispose: () => this.dispose(),
      target: () => ({ sessionId: this.#session.sessionId, protocol: "rdp", name: this.connection.name }),
    };
  }

  #build(): void {
    this.#cad.type = "button";
    this.#cad.append(icon("keyboard"), el("span", undefined, "Ctrl+Alt+Del"));
    this.#toTabs.type = "button";
    // An icon only: the status needs the toolbar's room; the tooltip and the name say the key.
    this.#toTabs.append(icon("to-tabs"));
    this.#stats.append(icon("bolt"), this.#statsText);
    this.#accept.type = "button";
    this.#accept.hidden = true;
    this.#toolbar.append(this.#cad, this.#toTabs, this.#stats, this.#status, this.#accept);
    this.#canvas.tabIndex = 0;
    this.#stage.append(this.#canvas);
    this.block.append(this.#toolbar, this.#stage);
  }

  #deps(): RdpSessionDeps {
    const id = this.connection.id;
    return {
      commands: {
        channel: (handler) => sessionChannel(handler),
        open: (a) =>
          api.rdpOpen(id, a.secret, a.remember, a.width, a.height, a.channel as unknown as AnyChannel, a.acceptNewCertificate),
        input: (sessionId, inputs) => api.rdpInput(sessionId, inputs),
        resize: (sessionId, width, height) => api.rdpResize(sessionId, width, height),
        clipboard: (sessionId, text) => api.rdpClipboard(sessionId, text),
        close: (sessionId) => api.closeSession(sessionId),
      },
      surface: {
        size: () => ({ width: this.#canvas.width, height: this.#canvas.height }),
        setSize: (size) => {
          this.#canvas.width = size.width;
          this.#canvas.height = size.height;
        },
        draw: (x, y, width, height, rgba, runs) => this.#draw(x, y, width, height, rgba, runs),
        focus: () => this.#canvas.focus(),
      },
      toolbar: {
        status: (text, error) => {
          this.#status.textContent = text;
          this.#status.title = text;
          this.#status.classList.toggle("error", error);
        },
        accept: (visible) => (this.#accept.hidden = !visible),
        stats: (text) => (this.#statsText.textContent = text),
        // A notice (a certificate's fingerprint runs to a hundred characters)
        // would squeeze the status out of a text line; the toolbar's tooltip
        // holds it, the buttons and the status keep their own.
        notice: (text) => (this.#toolbar.title = text),
      },
      clock: {
        frame: (fn) => void requestAnimationFrame(() => fn()),
        later: (fn, ms) => setTimeout(fn, ms),
        every: (fn, ms) => setInterval(fn, ms),
        clear: (handle) => clearTimeout(handle as number),
      },
      clipboard: { read: () => readClipboard(), write: (text) => writeClipboard(text) },
      stage: () => ({ width: this.#stage.clientWidth, height: this.#stage.clientHeight }),
      log: (text) => console.info(text),
    };
  }

  // Raw pixels are painted straight from the frame's bytes (the ImageData is
  // a view of them); runs are expanded into an ImageData kept for the next
  // frame of the same size (putImageData copies it).
  #draw(x: number, y: number, width: number, height: number, rgba: Uint8Array, runs: boolean): boolean {
    if (!this.#context || width === 0 || height === 0) return false;
    let image: ImageData;
    if (runs) {
      if (this.#scratch?.width !== width || this.#scratch.height !== height) this.#scratch = new ImageData(width, height);
      image = this.#scratch;
      if (!expandRuns(rgba, new Uint32Array(image.data.buffer, image.data.byteOffset, width * height))) return false;
    } else {
      if (rgba.length !== width * height * 4) return false;
      image = new ImageData(new Uint8ClampedArray(rgba.buffer as ArrayBuffer, rgba.byteOffset, rgba.length), width, height);
    }
    this.#context.putImageData(image, x, y);
    return true;
  }

  // WebKit lets go of what a canvas hidden for a while (about 15 s) showed on
  // the screen while keeping its pixels; the screen gets it back only when
  // the canvas is drawn on. Drawing its own pixels again brings back the last
  // picture, which an idle desktop would otherwise never send again.
  #repaint(): void {
    const { width, height } = this.#canvas;
    if (!this.#context || width === 0 || height === 0) return;
    this.#context.putImageData(this.#context.getImageData(0, 0, width, height), 0, 0);
  }

  #renderTexts(): void {
    this.#cad.title = t("rdp.cadTip");
    this.#toTabs.title = t("rdp.toTabsTip", { keys: STRIP_SHORTCUT });
    this.#toTabs.setAttribute("aria-label", this.#toTabs.title);
    this.#stats.title = t("rdp.statsTip");
    this.#accept.textContent = t("rdp.acceptCert");
    this.#session.renderTexts();
  }

  #at(event: MouseEvent): { x: number; y: number } {
    const box = this.#canvas.getBoundingClientRect();
    return pointerPosition({ x: event.clientX, y: event.clientY }, box, { width: this.#canvas.width, height: this.#canvas.height });
  }

  #wire(): void {
    const canvas = this.#canvas;
    const session = this.#session;
    this.listen(this.#cad, "click", () => session.ctrlAltDel());
    this.listen(this.#toTabs, "click", () => focusStrip(this.#toTabs));
    this.listen(this.#accept, "click", () => session.acceptCertificate());

    // What counts as the user bringing the focus here: a pointer or key in this tab's view or on its tab
    // button, or the Tab key moving the focus.
    const gesture = (event: Event) => {
      const target = event.target instanceof Element ? event.target : null;
      const tab = target?.closest<HTMLElement>(".tab");
      const tabKey = event instanceof KeyboardEvent && event.key === "Tab";
      if (tabKey || this.block.contains(target) || (tab && tab.dataset.tab === this.block.dataset.tab)) {
        this.#gestureAt = performance.now();
      }
    };
    this.listen(document, "pointerdown", gesture, { capture: true });
    this.listen(document, "keydown", gesture, { capture: true });
    this.listen(canvas, "focus", () => session.focusGained(performance.now() - this.#gestureAt < GESTURE_MS));
    this.listen(canvas, "blur", () => {
      this.#held.clear();
      session.focusLost();
    });

    this.listen(canvas, "mousedown", (event: MouseEvent) => {
      event.preventDefault();
      this.#held.add(event.button);
      session.pointerButton(this.#at(event), event.button, true);
    });
    // Releases and drags are followed outside the canvas while a button is held.
    this.listen(window, "mouseup", (event: MouseEvent) => {
      const onCanvas = event.target === canvas;
      if (!onCanvas && !this.#held.has(event.button)) return;
      if (onCanvas) event.preventDefault();
      this.#held.delete(event.button);
      session.pointerButton(this.#at(event), event.button, false);
    });
    this.listen(window, "mousemove", (event: MouseEvent) => {
      if (event.target === canvas || this.#held.size > 0) session.pointerMove(this.#at(event));
    });
    this.listen(canvas, "contextmenu", (event: MouseEvent) => event.preventDefault());
    // Back and forward buttons must not navigate the page.
    this.listen(canvas, "auxclick", (event: MouseEvent) => event.preventDefault());
    this.listen(
      canvas,
      "wheel",
      (event: WheelEvent) => {
        event.preventDefault();
        session.wheel(event.deltaX, event.deltaY);
      },
      { passive: false },
    );
    const key = (event: KeyboardEvent) => {
      if (!session.key(event.code, event.type === "keydown", { ctrl: event.ctrlKey, shift: event.shiftKey })) return;
      event.preventDefault();
      event.stopPropagation();
    };
    this.listen(canvas, "keydown", key);
    this.listen(canvas, "keyup", key);

    const observer = new ResizeObserver(() => session.stageChanged());
    observer.observe(this.#stage);
    this.register(() => observer.disconnect());
  }
}

/** Builds a remote desktop tab into its view block; answers the tab's handle. */
export function openRdpTab(connection: Connection, options: OpenOptions, block: HTMLElement): ViewHandle {
  return new RdpTab(connection, options, block).handle();
}

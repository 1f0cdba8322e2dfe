// How a terminal draws: xterm.js's DOM renderer, or its WebGL add-on where
// it is asked for and works. The WebGL renderer falls back to the DOM one
// when it cannot start (no WebGL context) and when its context is lost
// later (a GPU reset, a driver that drops it): disposing the add-on hands
// the terminal back its DOM renderer, which redraws the whole screen from
// the buffer, so nothing on the screen or in the scrollback is lost.
// Frames during a flood are paced here as well (core/frame-pacer.ts),
// whichever renderer draws.
import type { Terminal } from "@xterm/xterm";
import { WebglAddon } from "@xterm/addon-webgl";
import { FramePacer } from "../../core/frame-pacer.js";
import { skipEmptySelectionRedraws, type SelectionRedraws } from "../../core/selection-redraws.js";

export type RendererKind = "dom" | "webgl";

/**
 * The renderer a new terminal starts with: the DOM renderer. Measured in the
 * tab side by side (bench/terminal_throughput.mjs) under Xvfb, where WebGL
 * is Mesa's software rasteriser (llvmpipe), the WebGL add-on took 1.3-2.0
 * times as long for plain text, 3.3-3.4 times for coloured output and 7-9
 * times for redraws (drawing its rows: 0.4-1.2 s a frame), and a key's echo
 * took 124 ms (p50) and 259 ms (p99) against 18 and 49, so it is there for a
 * machine where it is asked for, not the default.
 */
export const DEFAULT_RENDERER: RendererKind = "dom";

export class Renderers {
  #webgl: WebglAddon | null = null;
  /** Times the WebGL renderer was given up (failed to start or lost its context). */
  fallbacks = 0;

  constructor(private readonly term: Terminal) {}

  get kind(): RendererKind {
    return this.#webgl ? "webgl" : "dom";
  }

  /** Switches to `kind` (the terminal must be open); answers the renderer in use afterwards. */
  use(kind: RendererKind): RendererKind {
    if (kind === "dom") this.#drop();
    else if (!this.#webgl) this.#start();
    return this.kind;
  }

  dispose(): void {
    this.#drop();
  }

  #start(): void {
    let addon: WebglAddon | null = null;
    try {
      addon = new WebglAddon();
      addon.onContextLoss(() => {
        console.warn("[terminal] WebGL context lost: drawing with the DOM renderer");
        this.#fallBack();
      });
      this.term.loadAddon(addon);
      this.#webgl = addon;
    } catch (err) {
      console.warn("[terminal] WebGL renderer unavailable: drawing with the DOM renderer", err);
      this.#webgl = addon;
      this.#fallBack();
    }
  }

  #fallBack(): void {
    this.fallbacks += 1;
    this.#drop();
  }

  #drop(): void {
    const addon = this.#webgl;
    this.#webgl = null;
    try {
      addon?.dispose();
    } catch (err) {
      console.warn("[terminal] WebGL renderer did not close cleanly", err);
    }
  }
}

/** The parts of xterm.js's render service the pacer sits in front of (not public: checked before use). */
interface RenderDebouncer {
  refresh(start: number | undefined, end: number | undefined, rowCount: number): void;
}
interface RenderService extends Partial<SelectionRedraws> {
  _renderDebouncer?: RenderDebouncer;
}

/**
 * Puts `pacer`'s judgement between the terminal's requests to draw rows and
 * its frame scheduling: requests are merged into one row range and handed
 * on when the pacer draws. Selection redraws with nothing selected, which
 * would draw every row between the pacer's frames, are dropped. Answers the
 * pacer, or null when the terminal's inner parts are not as expected (then
 * frames are drawn as xterm.js asks).
 */
export function paceFrames(term: Terminal, flooding: () => boolean, parsed: () => number): FramePacer | null {
  const service = (term as unknown as { _core?: { _renderService?: RenderService } })._core?._renderService;
  skipEmptySelectionRedraws(service);
  const debouncer = service?._renderDebouncer;
  if (!debouncer || typeof debouncer.refresh !== "function") return null;
  const refresh = debouncer.refresh.bind(debouncer);
  let range: { start: number; end: number; count: number } | null = null;
  const pacer = new FramePacer(
    () => {
      const rows = range;
      range = null;
      if (rows) refresh(rows.start, rows.end, rows.count);
    },
    flooding,
    parsed,
    {
      now: () => performance.now(),
      later: (fn, ms) => {
        const timer = setTimeout(fn, ms);
        return () => clearTimeout(timer);
      },
    },
  );
  debouncer.refresh = (start, end, count) => {
    const from = start ?? 0;
    const to = end ?? count - 1;
    range = range ? { start: Math.min(range.start, from), end: Math.max(range.end, to), count } : { start: from, end: to, count };
    pacer.request();
  };
  return pacer;
}

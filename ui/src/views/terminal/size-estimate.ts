// The size in cells that a terminal built into a view block will have,
// known before the terminal is built: building xterm.js's terminal takes
// 100-200 ms in this engine (most of it in its open), longer than a nearby
// server takes to log in, so a session can start connecting at once with
// this size and the terminal's fitted size follows it. The cell is
// measured as xterm.js measures it (canvas text metrics of a "W") and
// rounded as its DOM renderer rounds it; the room is the content box of a
// terminal host put into the block for the measurement and taken out again.
import type { ITerminalOptions } from "@xterm/xterm";
import { TERMINAL_OPTIONS } from "./options.js";

export interface CellSize {
  cols: number;
  rows: number;
}

/** xterm.js's scroll bar beside the rows, when the terminal keeps a scrollback (its DEFAULT_SCROLL_BAR_WIDTH). */
const SCROLL_BAR_WIDTH = 14;

/** A new terminal's size, at which its renderer rounds the cell the first time. */
const FIRST_COLS = 80;
const FIRST_ROWS = 24;

/** Width and height of one cell in CSS pixels, or null when the font cannot be measured here. */
export function cellSize(options: ITerminalOptions, dpr = globalThis.devicePixelRatio || 1): { width: number; height: number } | null {
  if (typeof OffscreenCanvas === "undefined") return null;
  const ctx = new OffscreenCanvas(1, 1).getContext("2d");
  if (!ctx) return null;
  ctx.font = `${options.fontSize ?? 15}px ${options.fontFamily ?? "monospace"}`;
  const metrics = ctx.measureText("W");
  const charHeight = metrics.fontBoundingBoxAscent + metrics.fontBoundingBoxDescent;
  if (!(metrics.width > 0) || !(charHeight > 0)) return null;
  const width = metrics.width * dpr + Math.round(options.letterSpacing ?? 0);
  const height = Math.floor(Math.ceil(charHeight * dpr) * (options.lineHeight ?? 1));
  return { width: Math.round((width * FIRST_COLS) / dpr) / FIRST_COLS, height: Math.round((height * FIRST_ROWS) / dpr) / FIRST_ROWS };
}

/** The cells that fit `width` by `height` CSS pixels (the fit add-on's own rule). */
export function cellsIn(width: number, height: number, cell: { width: number; height: number }, scrollback: boolean): CellSize {
  return {
    cols: Math.max(2, Math.floor((width - (scrollback ? SCROLL_BAR_WIDTH : 0)) / cell.width)),
    rows: Math.max(1, Math.floor(height / cell.height)),
  };
}

/**
 * The size a terminal with `options` will fit in `block`, whose host has
 * the classes `hostClass` and `screenClass`; null when the block has no
 * size yet (hidden) or the font cannot be measured.
 */
export function estimateSize(block: HTMLElement, options: ITerminalOptions, hostClass: string, screenClass: string): CellSize | null {
  const cell = cellSize(options);
  if (!cell) return null;
  const host = document.createElement("div");
  host.className = hostClass;
  const screen = document.createElement("div");
  screen.className = screenClass;
  host.append(screen);
  block.append(host);
  const style = getComputedStyle(screen);
  const width = parseInt(style.width, 10);
  const height = parseInt(style.height, 10);
  host.remove();
  if (!(width > 0) || !(height > 0)) return null;
  return cellsIn(width, height, cell, (options.scrollback ?? 1000) > 0);
}

/** The size a terminal view (terminal-view.ts: its host and screen elements) will fit in `block`. */
export function estimateTerminalSize(block: HTMLElement): CellSize | null {
  return estimateSize(block, TERMINAL_OPTIONS, "terminal-host", "terminal-screen");
}

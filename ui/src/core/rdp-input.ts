// Input of a remote desktop tab without the DOM: the records the back end
// reads, the queue that sends them once per display frame, and the
// arithmetic of pointer positions, the wheel and the desktop size.
import { SC_ALT_LEFT, SC_CONTROL_LEFT, SC_DELETE } from "./rdp-keys.js";

export type RdpInput =
  | { type: "mouseMove"; x: number; y: number }
  | { type: "mouseButton"; button: number; pressed: boolean }
  | { type: "wheel"; vertical: boolean; units: number }
  | { type: "key"; scancode: number; pressed: boolean }
  | { type: "releaseAll" };

export const WHEEL_STEP = 120;
/** The smallest desktop asked for when the size follows the tab. */
export const MIN_RESIZE = 200;
/** The smallest first size of a desktop that follows the tab. */
export const MIN_OPEN = { width: 640, height: 480 } as const;

export interface Size {
  width: number;
  height: number;
}

/** Runs a function at the next display frame (the page's animation frame, or a test's). */
export type FrameScheduler = (fn: () => void) => void;

/**
 * Records queued between two display frames. The first record after a send
 * schedules one send at the next frame; a mouse move replaces a move that is
 * still the last record, so at most one move goes out between other records.
 * `hold` lets a send wait for something that must reach the back end first
 * (the clipboard offered before a paste key).
 */
export class InputQueue {
  #records: RdpInput[] = [];
  #scheduled = false;
  #hold: Promise<unknown> | null = null;

  constructor(
    private readonly schedule: FrameScheduler,
    private readonly send: (records: RdpInput[]) => void,
  ) {}

  push(...records: RdpInput[]): void {
    for (const record of records) {
      const last = this.#records[this.#records.length - 1];
      if (record.type === "mouseMove" && last?.type === "mouseMove") this.#records[this.#records.length - 1] = record;
      else this.#records.push(record);
    }
    if (this.#records.length === 0 || this.#scheduled) return;
    this.#scheduled = true;
    this.schedule(() => this.#flush());
  }

  /** The next send waits until `until` settles. */
  holdUntil(until: Promise<unknown>): void {
    const held: Promise<unknown> = until.then(
      () => {},
      () => {},
    );
    this.#hold = held;
    void held.then(() => {
      if (this.#hold === held) this.#hold = null;
    });
  }

  /** Drops what is queued (the session ended). */
  clear(): void {
    this.#records = [];
  }

  get pending(): readonly RdpInput[] {
    return this.#records;
  }

  #flush(): void {
    const hold = this.#hold;
    if (hold) {
      void hold.then(() => this.#flush());
      return;
    }
    this.#scheduled = false;
    const records = this.#records;
    this.#records = [];
    if (records.length) this.send(records);
  }
}

/**
 * The desktop pixel under a pointer: its position in the canvas's displayed
 * box, scaled to the canvas's pixel size, rounded and kept inside.
 */
export function pointerPosition(
  client: { x: number; y: number },
  box: { left: number; top: number; width: number; height: number },
  canvas: Size,
): { x: number; y: number } {
  const scale = (offset: number, shown: number, pixels: number) => {
    const value = shown > 0 ? Math.round((offset * pixels) / shown) : 0;
    return Math.min(Math.max(value, 0), Math.max(pixels - 1, 0));
  };
  return { x: scale(client.x - box.left, box.width, canvas.width), y: scale(client.y - box.top, box.height, canvas.height) };
}

/** The wheel records of one wheel event: scrolling down or left turns by −120, up or right by +120. */
export function wheelRecords(deltaX: number, deltaY: number): RdpInput[] {
  const out: RdpInput[] = [];
  if (deltaY !== 0) out.push({ type: "wheel", vertical: true, units: -WHEEL_STEP * Math.sign(deltaY) });
  if (deltaX !== 0) out.push({ type: "wheel", vertical: false, units: WHEEL_STEP * Math.sign(deltaX) });
  return out;
}

/** Ctrl+Alt+Del: three presses, then the releases in reverse order. */
export function ctrlAltDel(): RdpInput[] {
  const codes = [SC_CONTROL_LEFT, SC_ALT_LEFT, SC_DELETE];
  return [
    ...codes.map((scancode): RdpInput => ({ type: "key", scancode, pressed: true })),
    ...[...codes].reverse().map((scancode): RdpInput => ({ type: "key", scancode, pressed: false })),
  ];
}

/** Whether the desktop follows the tab's size (either dimension of the connection is 0). */
export function followsTab(rdp: Size): boolean {
  return rdp.width === 0 || rdp.height === 0;
}

/** The stage's size as a desktop size: the width rounded down to a multiple of 4. */
export function stageDesktop(stage: Size): Size {
  return { width: Math.floor(Math.max(stage.width, 0) / 4) * 4, height: Math.floor(Math.max(stage.height, 0)) };
}

/** The size a desktop opens with: the connection's, or the stage's but at least 640 × 480. */
export function openSize(rdp: Size, stage: Size): Size {
  if (!followsTab(rdp)) return { width: rdp.width, height: rdp.height };
  const s = stageDesktop(stage);
  return { width: Math.max(s.width, MIN_OPEN.width), height: Math.max(s.height, MIN_OPEN.height) };
}

/** The size to ask for after the stage changed, or null when nothing is to be sent. */
export function resizeTarget(stage: Size, last: Size | null): Size | null {
  const s = stageDesktop(stage);
  if (s.width < MIN_RESIZE || s.height < MIN_RESIZE) return null;
  if (last && last.width === s.width && last.height === s.height) return null;
  return s;
}

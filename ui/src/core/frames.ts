// Decoding of the binary frames a live session sends on its event channel.
// The first byte is the tag; integers are little-endian; JSON is UTF-8.
import { formatParts, readParts, type Part } from "./errors.js";

export type SessionEvent =
  | { kind: "output"; data: Uint8Array }
  /** `rgba`: the rectangle's pixels, or with `runs` its runs of pixels (core/pixel-runs.ts). */
  | { kind: "frame"; x: number; y: number; width: number; height: number; rgba: Uint8Array; runs: boolean }
  | { kind: "desktopSize"; width: number; height: number }
  | { kind: "notice"; parts: Part[]; text: string }
  | { kind: "stats"; stats: unknown }
  | { kind: "clipboard"; text: string }
  | { kind: "tunnels"; tunnels: unknown[] }
  /** The connecting session has reached the host and trusted its key, and waits for the password of `hop` (ssh_secret). */
  | { kind: "secretWanted"; sessionId: string; hop: string }
  | { kind: "closed"; parts: Part[]; error: string | null };

const utf8 = new TextDecoder("utf-8");

function u16(bytes: Uint8Array, at: number): number {
  return (bytes[at] ?? 0) | ((bytes[at + 1] ?? 0) << 8);
}

// A frame whose JSON could not be produced carries the tag alone; its value is null.
function json(bytes: Uint8Array): unknown {
  if (bytes.length <= 1) return null;
  try {
    return JSON.parse(utf8.decode(bytes.subarray(1)));
  } catch {
    return null;
  }
}

function toBytes(message: Uint8Array | ArrayBuffer | readonly number[]): Uint8Array {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  return Uint8Array.from(message);
}

/** Decodes one frame. Byte payloads are views into the message, not copies. */
export function decodeFrame(message: Uint8Array | ArrayBuffer | readonly number[]): SessionEvent {
  const bytes = toBytes(message);
  switch (bytes[0]) {
    case 0:
      return { kind: "output", data: bytes.subarray(1) };
    case 1:
      return {
        kind: "frame",
        x: u16(bytes, 1),
        y: u16(bytes, 3),
        width: u16(bytes, 5),
        height: u16(bytes, 7),
        rgba: bytes.subarray(Math.min(9, bytes.length)),
        runs: false,
      };
    case 7: // three zero bytes after the rectangle, so the runs start at a multiple of four
      return {
        kind: "frame",
        x: u16(bytes, 1),
        y: u16(bytes, 3),
        width: u16(bytes, 5),
        height: u16(bytes, 7),
        rgba: bytes.subarray(Math.min(12, bytes.length)),
        runs: true,
      };
    case 2:
      return { kind: "desktopSize", width: u16(bytes, 1), height: u16(bytes, 3) };
    case 3: {
      const part = json(bytes);
      const parts = typeof part === "object" && part !== null && !Array.isArray(part) ? [part as Part] : [];
      return { kind: "notice", parts, text: formatParts(parts) };
    }
    case 5:
      return { kind: "stats", stats: json(bytes) };
    case 6: {
      const list = json(bytes);
      return { kind: "tunnels", tunnels: Array.isArray(list) ? list : [] };
    }
    case 8: {
      const asked = json(bytes) as { sessionId?: unknown; hop?: unknown } | null;
      return {
        kind: "secretWanted",
        sessionId: typeof asked?.sessionId === "string" ? asked.sessionId : "",
        hop: typeof asked?.hop === "string" ? asked.hop : "",
      };
    }
    case 16:
      return { kind: "clipboard", text: utf8.decode(bytes.subarray(1)) };
    default: {
      const parts = readParts(json(bytes));
      return { kind: "closed", parts, error: parts.length ? formatParts(parts) : null };
    }
  }
}

// Failures of back-end commands and the texts of their parts.
import { BACKEND_TEXTS } from "../texts/backend.js";
import { formatText, lookup } from "./i18n.js";

/** One link of a back-end error: a message key with parameters, or a plain text. */
export type Part =
  | { readonly code: string; readonly params?: Readonly<Record<string, string>> }
  | { readonly text: string };

function isCoded(part: Part): part is { code: string; params?: Record<string, string> } {
  return typeof (part as { code?: unknown }).code === "string";
}

function partText(part: Part): string {
  if (isCoded(part)) return formatText(lookup(BACKEND_TEXTS, part.code), part.params ?? {});
  const text = (part as { text?: unknown }).text;
  return typeof text === "string" ? text : String(JSON.stringify(part));
}

/** The parts translated into the current language, joined with ": ". */
export function formatParts(parts: readonly Part[]): string {
  return parts.map(partText).join(": ");
}

/** Reads a list of parts from any JSON value; anything that is not a list gives none. */
export function readParts(value: unknown): Part[] {
  if (!Array.isArray(value)) return [];
  return value.filter((p): p is Part => typeof p === "object" && p !== null);
}

/** A failed command. Its message follows the current language each time it is read. */
export class BackendError extends Error {
  readonly parts: readonly Part[];

  constructor(parts: readonly Part[]) {
    super();
    this.name = "BackendError";
    this.parts = parts;
    // The message is computed at each read; hide the own property Error made.
    Object.defineProperty(this, "message", { get: () => formatParts(this.parts), configurable: true });
  }

  /** Builds the error from a rejection: a CmdError object, or anything else as one text part. */
  static from(rejection: unknown): BackendError {
    if (rejection instanceof BackendError) return rejection;
    const parts = (rejection as { parts?: unknown } | null)?.parts;
    if (typeof rejection === "object" && rejection !== null && Array.isArray(parts)) {
      return new BackendError(readParts(parts));
    }
    const text = rejection instanceof Error ? rejection.message : String(rejection);
    return new BackendError([{ text }]);
  }

  /** True when any coded part carries `code`. */
  has(code: string): boolean {
    return this.parts.some((p) => isCoded(p) && p.code === code);
  }

  override toString(): string {
    return formatParts(this.parts);
  }
}

/** The text a view shows for any failure. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

// The update notice's decisions, without the page.

export interface UpdateStatus {
  current: string;
  latest: string;
  available: boolean;
}

/** First automatic check after start, then one every 12 hours. */
export const FIRST_CHECK_MS = 5_000;
export const CHECK_EVERY_MS = 43_200_000;
/** The one address the notice opens (the shell refuses any other). */
export const DOWNLOAD_PAGE = "https://www.qarnvale.com/downloads/qarnview/";

/** Shown for an available version that the user has not dismissed. */
export function noticeShown(status: UpdateStatus | null, skipped: string | null): boolean {
  return Boolean(status?.available) && status!.latest !== skipped;
}

/** The About dialog's button: opens the download page when an update is known, else checks. */
export function aboutAction(status: UpdateStatus | null): "download" | "check" {
  return status?.available ? "download" : "check";
}

/** The status line after a manual check that answered `status`. */
export function checkedText(status: UpdateStatus): { key: string; params?: { version: string } } {
  return status.available ? { key: "update.available", params: { version: status.latest ?? "" } } : { key: "update.upToDate" };
}

/** The status line after a manual check whose reply was `status` (null: a reply that can't be read). */
export function manualCheckText(status: UpdateStatus | null): { key: string; params?: { version: string } } {
  return status ? checkedText(status) : { key: "update.unreadable" };
}

/** A reply of the check as a status; anything else is no answer. */
export function readStatus(value: unknown): UpdateStatus | null {
  const v = value as Partial<UpdateStatus> | null;
  if (typeof v !== "object" || v === null || typeof v.available !== "boolean") return null;
  return { current: String(v.current ?? ""), latest: typeof v.latest === "string" ? v.latest : "", available: v.available };
}

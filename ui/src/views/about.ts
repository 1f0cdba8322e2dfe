// The About dialog: product, version from the shell, maker and year.
import { byId } from "../dom.js";
import { appVersion } from "../shell.js";

export function prepareAbout(): void {
  byId("about-year").textContent = String(new Date().getFullYear());
}

export async function showAbout(): Promise<void> {
  let version = "";
  try {
    version = await appVersion();
  } catch {
    // Shown without a version.
  }
  byId("about-version").textContent = typeof version === "string" ? version : "";
  const dialog = byId<HTMLDialogElement>("about-dialog");
  if (!dialog.open) dialog.showModal();
}

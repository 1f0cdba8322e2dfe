// Clipboard through the shell, with the web page's own clipboard as fallback.
import { readClipboardText, writeClipboardText } from "./shell.js";

export async function writeClipboard(text: string): Promise<void> {
  try {
    await writeClipboardText(text);
  } catch {
    await navigator.clipboard.writeText(text);
  }
}

export async function readClipboard(): Promise<string> {
  try {
    const text = await readClipboardText();
    if (typeof text === "string") return text;
  } catch {
    // Fall through to the page's clipboard.
  }
  return navigator.clipboard.readText();
}

/** Copies a secret and clears it after `delay` ms when the clipboard still holds it. */
export async function copySecret(text: string, delay = 30_000): Promise<void> {
  await writeClipboard(text);
  setTimeout(() => {
    readClipboard()
      .then((now) => (now === text ? writeClipboard("") : undefined))
      .catch(() => {});
  }, delay);
}

// Keeps a modal dialog open while the command of its form runs, so that the
// user cannot cancel something that goes on to succeed.

/**
 * Runs `work` with the dialog held open: Escape does nothing, the dialog's
 * data-close buttons are disabled and the dialog carries `data-busy` (the
 * window's data-close handler leaves a busy dialog alone). Everything comes
 * back afterwards, whatever the outcome.
 */
export async function holdOpen<T>(dialog: HTMLDialogElement, work: () => Promise<T>): Promise<T> {
  const closers = [...dialog.querySelectorAll<HTMLButtonElement>("button[data-close]")].filter((b) => !b.disabled);
  const keep = (event: Event) => event.preventDefault();
  dialog.dataset.busy = "";
  for (const button of closers) button.disabled = true;
  dialog.addEventListener("cancel", keep);
  try {
    return await work();
  } finally {
    dialog.removeEventListener("cancel", keep);
    for (const button of closers) button.disabled = false;
    delete dialog.dataset.busy;
  }
}

// The page's one-line prompt dialog.
import { errorText } from "./core/errors.js";
import { holdOpen } from "./dialog-hold.js";
import { byId } from "./dom.js";

export interface PromptOptions {
  title: string;
  label: string;
  /** Text of the confirming button; "OK" when not given. */
  action?: string;
  password?: boolean;
  value?: string;
  /** Checks and applies the typed text; a failure's text is shown and the dialog stays open. */
  submit?: (text: string) => Promise<void>;
}

let pending: { resolve: (value: string | null) => void; options: PromptOptions; running: boolean } | null = null;
let wired = false;

function parts() {
  return {
    dialog: byId<HTMLDialogElement>("prompt-dialog"),
    form: byId<HTMLFormElement>("prompt-form"),
    title: byId("prompt-title"),
    label: byId("prompt-label"),
    input: byId<HTMLInputElement>("prompt-input"),
    error: byId("prompt-error"),
    ok: byId<HTMLButtonElement>("prompt-ok"),
  };
}

function settle(value: string | null): void {
  const current = pending;
  pending = null;
  current?.resolve(value);
}

function wire(): void {
  if (wired) return;
  wired = true;
  const { dialog, form, input, error, ok } = parts();
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const current = pending;
    if (!current || current.running) return;
    const text = input.value;
    const finish = () => {
      if (pending !== current) return;
      settle(text);
      dialog.close("ok");
    };
    const submit = current.options.submit;
    if (!submit) return finish();
    current.running = true;
    ok.disabled = true;
    // The dialog stays open while the text is applied: a cancel must not hide a change that goes on to succeed.
    holdOpen(dialog, () => submit(text))
      .then(finish, (err: unknown) => {
        if (pending === current) error.textContent = errorText(err);
      })
      .finally(() => {
        current.running = false;
        if (pending === current) ok.disabled = false;
      });
  });
  dialog.addEventListener("close", () => {
    // The close of an ask that a newer one replaced arrives after it.
    if (dialog.open) return;
    // The typed text (a password, for one) never stays in the page.
    input.value = "";
    settle(null);
  });
}

/** Asks for one line of text; answers it as typed, or null when cancelled or replaced. */
export function promptDialog(options: PromptOptions): Promise<string | null> {
  wire();
  settle(null);
  const { dialog, title, label, input, error, ok } = parts();
  title.textContent = options.title;
  label.textContent = options.label;
  ok.textContent = options.action ?? "OK";
  ok.disabled = false;
  error.textContent = "";
  input.type = options.password ? "password" : "text";
  input.value = options.value ?? "";
  dialog.returnValue = "";
  return new Promise((resolve) => {
    pending = { resolve, options, running: false };
    if (!dialog.open) dialog.showModal();
    input.focus();
    input.select();
  });
}

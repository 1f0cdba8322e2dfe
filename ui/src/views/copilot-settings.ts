// The assistant's settings dialog: provider, model and base URL, the API
// keys kept in the vault, a test call with the form's values, and the
// local MCP server with its token and client snippets. It shares the
// panel's copy of the settings.
import { copilotApi } from "../api.js";
import { writeClipboard } from "../clipboard.js";
import {
  EditState, keySaved, MODEL_SUGGESTIONS, mcpSnippets, mcpState, PROVIDER_LABELS, PROVIDERS, readPort, readSettingsView,
  type ProviderKind, type SettingsInput, type SettingsView,
} from "../core/copilot-settings.js";
import { errorText, formatParts } from "../core/errors.js";
import { translator } from "../core/i18n.js";
import { Disposable } from "../disposable.js";
import { dialogElement, el, icon } from "../dom.js";
import { alertText, confirmText } from "../shell.js";
import { APP_TEXTS } from "../texts/app.js";
import { COPILOT_TEXTS } from "../texts/copilot.js";
import { codeBlock } from "./copilot-render.js";

const t = translator(COPILOT_TEXTS);
const ta = translator(APP_TEXTS);
const COPIED_MS = 1500;

export interface SettingsHost {
  /** The panel's copy of the settings, or null before the first load. */
  settings(): SettingsView | null;
  /** Replaces the panel's copy (and its approval select). */
  setSettings(view: SettingsView): void;
}

function readView(value: unknown): SettingsView {
  const view = readSettingsView(value);
  if (!view) throw new Error("unreadable settings");
  return view;
}

export class CopilotSettingsDialog extends Disposable {
  readonly #dialog = dialogElement("dialog copilot-dialog");
  readonly #form = el("form");
  readonly #texts: Array<() => void> = [];
  readonly #radios = new Map<ProviderKind, HTMLInputElement>();
  readonly #model = el("input", "field");
  readonly #suggestions = el("datalist");
  readonly #baseUrl = el("input", "field");
  readonly #keyState = el("span", "chip cps-key-state");
  readonly #key = el("input", "field");
  readonly #saveKey = el("button", "btn");
  readonly #removeKey = el("button", "btn");
  readonly #keyError = el("p", "form-error");
  readonly #test = el("button", "btn");
  readonly #testResult = el("p", "cps-test-result");
  readonly #autoWarning = el("p", "cps-warning");
  readonly #mcpState = el("span", "chip cps-mcp-state");
  readonly #mcpEnable = el("input");
  readonly #port = el("input", "field");
  readonly #token = el("input", "field cps-token");
  readonly #copyToken = el("button", "btn icon-only");
  readonly #regenerate = el("button", "btn icon-only");
  readonly #snippets = el("div", "cps-snippets");
  readonly #error = el("p", "form-error");
  #edit: EditState | null = null;
  #copyTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly host: SettingsHost) {
    super();
    this.#build();
    document.body.append(this.#dialog);
    this.register(() => this.#dialog.remove());
    this.register(() => {
      if (this.#copyTimer) clearTimeout(this.#copyTimer);
    });
    this.languageChanged();
    this.listen(this.#form, "submit", (event: SubmitEvent) => {
      event.preventDefault();
      void this.#save();
    });
    for (const [provider, radio] of this.#radios) {
      this.listen(radio, "change", () => {
        if (!radio.checked || !this.#edit) return;
        this.#keepFields();
        this.#edit.provider = provider;
        this.#showProvider();
      });
    }
    this.listen(this.#saveKey, "click", () => void this.#storeKey());
    this.listen(this.#removeKey, "click", () => void this.#deleteKey());
    this.listen(this.#test, "click", () => void this.#runTest());
    this.listen(this.#copyToken, "click", () => void this.#copy());
    this.listen(this.#regenerate, "click", () => void this.#newToken());
    this.listen(this.#port, "input", () => this.#drawSnippets());
    // Secrets never stay in the closed dialog: a typed key (kept only by
    // "save key"), and the MCP token with the snippets that hold it, which
    // the next opening draws again.
    this.listen(this.#dialog, "close", () => {
      if (this.#dialog.open) return;
      this.#key.value = "";
      this.#token.value = "";
      this.#snippets.replaceChildren();
    });
  }

  get isOpen(): boolean {
    return this.#dialog.open;
  }

  async open(): Promise<void> {
    let view: SettingsView;
    try {
      view = readView(await copilotApi.settings());
    } catch (err) {
      alertText(t("settings.loadError", { error: errorText(err) }));
      return;
    }
    this.host.setSettings(view);
    this.#edit = new EditState(view);
    this.#mcpEnable.checked = view.mcp.enabled;
    this.#port.value = String(view.mcp.port);
    this.#error.textContent = "";
    this.#testResult.textContent = "";
    this.#testResult.classList.remove("good", "bad");
    this.#showProvider();
    this.#drawMcp();
    if (!this.#dialog.open) this.#dialog.showModal();
  }

  /** The panel's copy of the MCP state changed ("mcp-status"). */
  mcpChanged(): void {
    if (this.isOpen) this.#drawMcp();
  }

  languageChanged(): void {
    for (const apply of this.#texts) apply();
    if (this.isOpen) {
      this.#drawKeyState();
      this.#drawMcp();
    }
  }

  // ---- building ----

  #text(node: HTMLElement, key: string, table = t): HTMLElement {
    this.#texts.push(() => (node.textContent = table(key)));
    return node;
  }

  #tip(node: HTMLElement, key: string): void {
    this.#texts.push(() => {
      node.title = t(key);
      node.setAttribute("aria-label", t(key));
    });
  }

  #field(id: string, key: string, field: HTMLElement): HTMLElement[] {
    const label = this.#text(el("label", "field-label"), key) as HTMLLabelElement;
    label.htmlFor = id;
    field.id = id;
    return [label, field];
  }

  /** Marks an element as shown only for the providers listed. */
  #only(node: HTMLElement, providers: string): HTMLElement {
    node.dataset.providers = providers;
    return node;
  }

  #build(): void {
    const d = this.#dialog;
    d.id = "copilot-dialog";
    const f = this.#form;
    f.id = "copilot-form";
    f.method = "dialog";
    f.noValidate = true;

    const title = el("h2", "dialog-title");
    const titleText = this.#text(el("span"), "cps.title");
    title.append(icon("cog"), titleText);

    this.#autoWarning.id = "cps-auto-warning";
    this.#autoWarning.setAttribute("role", "note");
    this.#text(this.#autoWarning, "cps.autoWarning");

    const providerLabel = this.#text(el("span", "field-label"), "cps.provider");
    const segmented = el("div", "segmented cps-providers");
    segmented.setAttribute("role", "radiogroup");
    for (const provider of PROVIDERS) {
      const option = el("label", "segment");
      const radio = el("input");
      radio.type = "radio";
      radio.name = "provider";
      radio.value = provider;
      this.#radios.set(provider, radio);
      option.append(radio, el("span", undefined, PROVIDER_LABELS[provider]));
      segmented.append(option);
    }

    this.#suggestions.id = "cps-models";
    this.#model.setAttribute("list", "cps-models");
    this.#model.autocomplete = "off";
    this.#model.spellcheck = false;
    const model = this.#field("cps-model", "cps.model", this.#model);
    const modelHint = this.#text(el("p", "field-note"), "cps.modelHint");

    this.#baseUrl.autocomplete = "off";
    this.#baseUrl.spellcheck = false;
    const baseUrl = this.#only(el("div", "conn-field"), "openai ollama");
    baseUrl.append(...this.#field("cps-base-url", "cps.baseUrl", this.#baseUrl));
    const vision = this.#only(this.#text(el("p", "field-note"), "cps.ollamaVision"), "ollama");

    const keySection = this.#only(el("div", "conn-field cps-key"), "anthropic openai");
    const keyHead = el("div", "cps-key-head");
    this.#keyState.id = "cps-key-state";
    const [keyLabel, keyInput] = this.#field("cps-key-input", "cps.apiKey", this.#key);
    keyHead.append(keyLabel!, this.#keyState);
    const keyRow = el("div", "conn-inline");
    this.#key.type = "password";
    this.#key.autocomplete = "off";
    this.#key.spellcheck = false;
    this.#texts.push(() => (this.#key.placeholder = t("cps.keyPlaceholder")));
    for (const [button, id, key] of [[this.#saveKey, "cps-save-key", "cps.saveKey"], [this.#removeKey, "cps-remove-key", "cps.removeKey"]] as const) {
      button.type = "button";
      button.id = id;
      this.#text(button, key);
    }
    keyRow.append(keyInput!, this.#saveKey, this.#removeKey);
    this.#keyError.id = "cps-key-error";
    this.#keyError.setAttribute("role", "alert");
    keySection.append(keyHead, keyRow, this.#text(el("p", "field-note"), "cps.keyHint"), this.#keyError);

    const testRow = el("div", "cps-test-row");
    this.#test.type = "button";
    this.#test.id = "cps-test";
    this.#text(this.#test, "cps.test");
    this.#texts.push(() => (this.#test.title = t("cps.testTip")));
    this.#testResult.id = "cps-test-result";
    testRow.append(this.#test, this.#testResult);

    f.append(title, this.#autoWarning, providerLabel, segmented, ...model, this.#suggestions, modelHint, baseUrl, vision, keySection, testRow,
      this.#buildMcp(), this.#error, this.#buildActions());
    this.#error.id = "cps-error";
    this.#error.setAttribute("role", "alert");
    d.append(f);
  }

  #buildMcp(): HTMLElement {
    const section = el("section", "cps-mcp");
    const head = el("div", "cps-mcp-head");
    this.#mcpState.id = "cps-mcp-state";
    head.append(this.#text(el("h3", "cps-mcp-title"), "cps.mcp"), this.#mcpState);
    const enableRow = el("label", "check-row");
    this.#mcpEnable.type = "checkbox";
    this.#mcpEnable.id = "cps-mcp-enable";
    enableRow.append(this.#mcpEnable, this.#text(el("span"), "cps.mcpEnable"));

    const grid = el("div", "cps-mcp-grid");
    this.#port.type = "number";
    this.#port.min = "1";
    this.#port.max = "65535";
    this.#port.step = "1";
    const port = el("div", "conn-field");
    port.append(...this.#field("cps-port", "cps.port", this.#port));
    this.#token.readOnly = true;
    this.#token.spellcheck = false;
    const [tokenLabel] = this.#field("cps-token", "cps.token", this.#token);
    const tokenRow = el("div", "conn-inline");
    for (const [button, id, name, key] of [[this.#copyToken, "cps-copy-token", "copy", "cps.copy"], [this.#regenerate, "cps-regenerate", "refresh", "cps.regenerate"]] as const) {
      button.type = "button";
      button.id = id;
      button.append(icon(name));
      this.#tip(button, key);
    }
    tokenRow.append(this.#token, this.#copyToken, this.#regenerate);
    const token = el("div", "conn-field");
    token.append(tokenLabel!, tokenRow);
    grid.append(port, token);
    this.#snippets.id = "cps-snippets";
    section.append(head, this.#text(el("p", "field-note"), "cps.mcpHint"), enableRow, grid, this.#snippets,
      this.#text(el("p", "field-note"), "cps.mcpApproval"));
    return section;
  }

  #buildActions(): HTMLElement {
    const actions = el("footer", "dialog-actions");
    const cancel = el("button", "btn");
    cancel.type = "button";
    cancel.dataset.close = "";
    this.#text(cancel, "common.cancel", ta);
    const save = el("button", "btn primary");
    save.type = "submit";
    save.id = "cps-save";
    save.value = "save";
    this.#text(save, "common.save", ta);
    actions.append(cancel, save);
    return actions;
  }

  // ---- the form ----

  #keepFields(): void {
    this.#edit?.keep(this.#model.value, this.#baseUrl.value);
  }

  #showProvider(): void {
    const edit = this.#edit;
    if (!edit) return;
    const provider = edit.provider;
    this.#radios.get(provider)!.checked = true;
    for (const node of this.#form.querySelectorAll<HTMLElement>("[data-providers]")) {
      node.hidden = !(node.dataset.providers ?? "").split(" ").includes(provider);
    }
    this.#model.value = edit.models[provider];
    this.#suggestions.replaceChildren(...MODEL_SUGGESTIONS[provider].map((name) => {
      const option = el("option");
      option.value = name;
      return option;
    }));
    if (provider !== "anthropic") this.#baseUrl.value = edit.baseUrl(provider);
    this.#key.value = "";
    this.#keyError.textContent = "";
    this.#drawKeyState();
  }

  #drawKeyState(): void {
    const settings = this.host.settings();
    const provider = this.#edit?.provider;
    const saved = Boolean(settings && provider && keySaved(settings, provider));
    this.#keyState.textContent = t(saved ? "settings.keySaved" : "settings.keyNotSaved");
    this.#keyState.classList.toggle("good", saved);
    this.#removeKey.disabled = !saved;
  }

  /** The form as a `SettingsInput`; null (with the port error shown) when it cannot be one. */
  #collect(): SettingsInput | null {
    const settings = this.host.settings();
    if (!settings || !this.#edit) return null;
    this.#keepFields();
    const port = readPort(this.#port.value);
    if (port === null) {
      this.#error.textContent = t("settings.portInvalid");
      return null;
    }
    this.#error.textContent = "";
    return this.#edit.input(settings, this.#mcpEnable.checked, port);
  }

  #takeView(value: unknown): void {
    this.host.setSettings(readView(value));
  }

  async #storeKey(): Promise<void> {
    const provider = this.#edit?.provider;
    if (!provider || provider === "ollama") return;
    const key = this.#key.value.trim();
    if (key === "") {
      this.#keyError.textContent = t("settings.keyEmpty");
      this.#drawKeyState();
      return;
    }
    try {
      this.#takeView(await copilotApi.setKey(provider, key));
      this.#key.value = "";
      this.#keyError.textContent = "";
    } catch (err) {
      this.#keyError.textContent = errorText(err);
    }
    this.#drawKeyState();
  }

  async #deleteKey(): Promise<void> {
    const provider = this.#edit?.provider;
    if (!provider || provider === "ollama") return;
    if (!(await confirmText(t("settings.keyRemoveConfirm", { provider: PROVIDER_LABELS[provider] })))) return;
    try {
      this.#takeView(await copilotApi.setKey(provider, null));
      this.#keyError.textContent = "";
    } catch (err) {
      this.#keyError.textContent = errorText(err);
    }
    this.#drawKeyState();
  }

  async #runTest(): Promise<void> {
    const input = this.#collect();
    if (!input) return;
    const result = this.#testResult;
    result.classList.remove("good", "bad");
    result.textContent = t("settings.testing");
    this.#test.disabled = true;
    const typed = this.#key.value.trim();
    try {
      const reply = await copilotApi.test(input, typed === "" ? null : typed);
      result.textContent = `${t("settings.testOk")} ${String(reply)}`;
      result.classList.add("good");
    } catch (err) {
      result.textContent = errorText(err);
      result.classList.add("bad");
    } finally {
      this.#test.disabled = false;
    }
  }

  async #copy(): Promise<void> {
    const token = this.host.settings()?.mcp.token;
    if (token === undefined) return;
    try {
      await writeClipboard(token);
    } catch {
      return;
    }
    if (this.#copyTimer) clearTimeout(this.#copyTimer);
    this.#copyToken.replaceChildren(icon("check"));
    this.#copyTimer = setTimeout(() => {
      this.#copyTimer = null;
      this.#copyToken.replaceChildren(icon("copy"));
    }, COPIED_MS);
  }

  async #newToken(): Promise<void> {
    if (!(await confirmText(t("settings.regenerateConfirm")))) return;
    try {
      this.#takeView(await copilotApi.regenerateToken());
    } catch (err) {
      this.#error.textContent = errorText(err);
      return;
    }
    this.#drawMcp();
  }

  async #save(): Promise<void> {
    const input = this.#collect();
    if (!input) return;
    try {
      this.#takeView(await copilotApi.saveSettings(input));
    } catch (err) {
      this.#error.textContent = errorText(err);
      return;
    }
    this.#dialog.close("save");
  }

  // ---- the MCP section ----

  #drawMcp(): void {
    const settings = this.host.settings();
    if (!settings) return;
    this.#autoWarning.hidden = settings.approval !== "auto";
    const state = mcpState(settings.mcp);
    this.#mcpState.dataset.state = state.state;
    this.#mcpState.textContent =
      state.state === "running" ? t(state.key, { port: state.port })
        : state.state === "error" ? t(state.key, { error: formatParts(state.parts) })
          : t(state.key);
    this.#token.value = settings.mcp.token;
    this.#drawSnippets();
  }

  #drawSnippets(): void {
    const settings = this.host.settings();
    if (!settings) return;
    const { shell, json } = mcpSnippets(this.#port.value, settings.mcp.port, settings.mcp.token);
    const labels = { copy: t("copyCode"), copied: t("copied") };
    this.#snippets.replaceChildren(
      el("span", "field-label", t("cps.claudeCode")), codeBlock(shell, labels, "shell"),
      el("span", "field-label", t("cps.others")), codeBlock(json, labels, "json"),
    );
  }
}

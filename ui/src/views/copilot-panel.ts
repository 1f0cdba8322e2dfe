// The assistant panel: one chat at a time, its answer streaming in, a card
// for every tool action with its approval row, the stored chats, the
// actions of outside (MCP) clients and the approval mode. The main window
// creates it once and tells it which session the active tab shows.
import { copilotApi } from "../api.js";
import {
  ActivityList, adoptActivity, ChatLog, readAgentEvent, readApprovalRequest, readChatView, routeActivity,
  type AgentEvent, type Approval, type ToolItem,
} from "../core/copilot.js";
import { inputWithApproval, isApprovalMode, readMcpView, readSettingsView, withMcpStatus, type SettingsView } from "../core/copilot-settings.js";
import { BackendError, errorText } from "../core/errors.js";
import { currentLanguage, onLanguageChange, translator } from "../core/i18n.js";
import { Disposable } from "../disposable.js";
import { el, focusLost, icon } from "../dom.js";
import { alertText, Channel, listen } from "../shell.js";
import { COPILOT_TEXTS } from "../texts/copilot.js";
import { lazy } from "../lazy.js";
import { applyPanelTexts, applyToolbarTexts, buildPanelDom, buildToolbarButton, type PanelDom } from "./copilot-dom.js";
import { HistoryList } from "./copilot-history.js";
import { LogView } from "./copilot-log-view.js";
import { openLastTime, PanelLayout } from "./copilot-layout.js";
import { CopilotSettingsDialog } from "./copilot-settings.js";
import type { SessionTarget } from "./session-contracts.js";

const t = translator(COPILOT_TEXTS);
const TEXT_COALESCE_MS = 40;
const INPUT_MAX_PX = 180;

export interface CopilotPanelOptions {
  /** Opens a saved connection in a new tab; false when there is no such connection. */
  openConnection: (connectionId: string) => Promise<boolean>;
}

export function createCopilotPanel(options: CopilotPanelOptions): { setTarget(target: SessionTarget | null): void } {
  const panel = new CopilotPanel(options);
  return { setTarget: (target) => panel.setTarget(target) };
}

/** The panel's elements and the parts that draw into them, built when the panel is first shown. */
interface PanelUi {
  readonly dom: PanelDom;
  readonly view: LogView;
  readonly layout: PanelLayout;
  readonly history: HistoryList;
  readonly dialog: CopilotSettingsDialog;
}

// The chat, the outside clients' activity and the session target are kept
// from the start; the panel's elements are built on first showing and then
// drawn from them.
class CopilotPanel extends Disposable {
  readonly #toolbar = buildToolbarButton();
  readonly #ui = lazy(() => this.#build(), () => this.#ready());
  readonly #log = new ChatLog();
  readonly #activity = new ActivityList();
  #settings: SettingsView | null = null;
  #loadingSettings = false;
  #target: SessionTarget | null = null;
  #chatId: string | null = null;
  #busy = false;
  #turn = 0;
  #textBuffer = "";
  #flushTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly options: CopilotPanelOptions) {
    super();
    applyToolbarTexts(this.#toolbar, t);
    this.listen(this.#toolbar.toolbarButton, "click", () => this.#layout.toggle());
    this.register(() => this.#dropText());
    this.#subscribe();
    this.register(onLanguageChange(() => this.#languageChanged()));
    if (openLastTime()) this.#layout.restore();
  }

  setTarget(target: SessionTarget | null): void {
    const now = this.#target;
    if (now && target && now.sessionId === target.sessionId && now.name === target.name && now.protocol === target.protocol) return;
    if (!now && !target) return;
    this.#target = target ? { ...target } : null;
    if (this.#ui.ifBuilt()) this.#renderTarget();
  }

  // ---- building ----

  get #dom(): PanelDom {
    return this.#ui.get().dom;
  }

  get #view(): LogView {
    return this.#ui.get().view;
  }

  get #layout(): PanelLayout {
    return this.#ui.get().layout;
  }

  get #history(): HistoryList {
    return this.#ui.get().history;
  }

  get #dialog(): CopilotSettingsDialog {
    return this.#ui.get().dialog;
  }

  #build(): PanelUi {
    const dom = buildPanelDom(this.#toolbar);
    const view = new LogView(dom, this.#log, this.#activity, () => this.#busy, t);
    const layout = new PanelLayout(dom, (focus) => this.#shown(focus));
    this.register(() => layout.dispose());
    const history = new HistoryList(dom, {
      shownChat: () => this.#chatId,
      openChat: (id) => this.#openChat(id),
      deleted: (id) => {
        if (id === this.#chatId && !this.#busy) this.#clearChat();
      },
    }, t);
    const dialog = new CopilotSettingsDialog({
      settings: () => this.#settings,
      setSettings: (settings) => this.#setSettings(settings),
    });
    this.register(() => dialog.dispose());
    return { dom, view, layout, history, dialog };
  }

  /** Draws a new panel from what was kept before it existed. */
  #ready(): void {
    this.#renderTexts();
    this.#setBusy(false);
    this.#sizeInput();
    this.#wire();
    this.#view.draw({ op: "all" });
    this.#view.renderActivity();
  }

  // ---- wiring ----

  #wire(): void {
    const d = this.#dom;
    this.listen(d.close, "click", () => this.#layout.show(false));
    this.listen(d.newChat, "click", () => this.#newChat());
    this.listen(d.historyButton, "click", () => this.#history.toggle());
    this.listen(d.settingsButton, "click", () => void this.#dialog.open());
    this.listen(d.stop, "click", () => this.#stop());
    this.listen(d.mcpClear, "click", () => {
      this.#activity.clearFinished();
      this.#view.renderActivity();
    });
    this.listen(d.approval, "change", () => void this.#approvalChanged());
    this.listen(d.form, "submit", (event: SubmitEvent) => {
      event.preventDefault();
      this.#send(d.input.value);
    });
    this.listen(d.input, "keydown", (event: KeyboardEvent) => {
      if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
        event.preventDefault();
        this.#send(d.input.value);
      }
    });
    this.listen(d.input, "input", () => this.#sizeInput());
    for (const example of d.examples) this.listen(example, "click", () => this.#send(example.textContent ?? ""));
    this.listen(d.log, "scroll", () => this.#view.scrolled());
    this.listen(d.root, "keydown", (event: KeyboardEvent) => {
      if (event.key === "Escape" && this.#history.isOpen) {
        event.preventDefault();
        event.stopPropagation();
        this.#history.close();
      }
    });
  }

  #subscribe(): void {
    try {
      this.register(listen("agent-approval", ({ payload }) => this.#approvalEvent(payload)));
      this.register(listen("agent-activity", ({ payload }) => {
        const item = (payload as { item?: unknown } | null)?.item;
        const read = readAgentEvent({ type: "tool", item });
        if (read?.type === "tool") this.#route(read.item, null);
      }));
      this.register(listen("mcp-status", ({ payload }) => {
        const status = readMcpView(payload);
        if (!status || !this.#settings) return;
        this.#settings = withMcpStatus(this.#settings, status);
        this.#ui.ifBuilt()?.dialog.mcpChanged();
      }));
      this.register(listen("agent-open-connection", ({ payload }) => {
        const id = (payload as { connectionId?: unknown } | null)?.connectionId;
        if (typeof id === "string") void this.#openConnection(id);
      }));
    } catch (err) {
      console.warn("[copilot] global events unavailable:", err);
    }
  }

  async #openConnection(id: string): Promise<void> {
    const opened = await this.options.openConnection(id).catch(() => false);
    if (!opened) alertText(t("openConnection.missing"));
  }

  // ---- showing, texts, target, settings ----

  #shown(focus: boolean): void {
    if (!this.#settings) void this.#loadSettings();
    this.#sizeInput();
    this.#view.forceScroll();
    if (focus && !this.#dom.input.disabled) this.#dom.input.focus();
  }

  #renderTexts(): void {
    applyPanelTexts(this.#dom, t);
    this.#renderTarget();
  }

  #languageChanged(): void {
    applyToolbarTexts(this.#toolbar, t);
    // A panel built later comes up in the language of its day.
    if (!this.#ui.ifBuilt()) return;
    this.#renderTexts();
    this.#view.draw({ op: "all" });
    this.#view.renderActivity();
    if (this.#history.isOpen) this.#history.render();
    this.#dialog.languageChanged();
  }

  #renderTarget(): void {
    const chip = this.#dom.target;
    const target = this.#target;
    chip.classList.toggle("none", !target);
    chip.classList.toggle("offline", Boolean(target && target.sessionId === null));
    if (!target) {
      chip.replaceChildren(icon("info"), el("span", "cp-target-name", t("target.none")));
      chip.title = t("target.noneTip");
      return;
    }
    const parts = [target.name, " · ", target.protocol.toUpperCase()];
    if (target.sessionId === null) parts.push(" · ", t("target.offline"));
    chip.replaceChildren(icon(target.protocol === "rdp" ? "rdp" : "ssh"), el("span", "cp-target-name", parts.join("")));
    chip.title = t("target.tip");
  }

  async #loadSettings(): Promise<void> {
    if (this.#loadingSettings) return;
    this.#loadingSettings = true;
    try {
      const view = readSettingsView(await copilotApi.settings());
      if (!view) throw new Error("unreadable settings");
      this.#setSettings(view);
    } catch (err) {
      console.warn("[copilot] settings unavailable:", err);
    } finally {
      this.#loadingSettings = false;
    }
  }

  #setSettings(view: SettingsView): void {
    this.#settings = view;
    this.#dom.approval.disabled = false;
    this.#dom.approval.value = view.approval;
  }

  async #approvalChanged(): Promise<void> {
    const settings = this.#settings;
    const select = this.#dom.approval;
    if (!settings || !isApprovalMode(select.value)) return;
    const previous = settings.approval;
    try {
      const view = readSettingsView(await copilotApi.saveSettings(inputWithApproval(settings, select.value)));
      if (!view) throw new Error("unreadable settings");
      this.#setSettings(view);
    } catch (err) {
      select.value = previous;
      alertText(t("approval.saveError", { error: errorText(err) }));
    }
  }

  // ---- a turn ----

  #send(raw: string): void {
    const text = raw.trim();
    if (text === "" || this.#busy) return;
    const d = this.#dom;
    this.#history.close();
    d.input.value = "";
    this.#sizeInput();
    this.#view.forceScroll();
    this.#view.draw(this.#log.startTurn(text));
    const turn = ++this.#turn;
    this.#setBusy(true);
    const channel = new Channel<unknown>((message) => {
      if (turn !== this.#turn) return;
      const event = readAgentEvent(message);
      if (event) this.#onEvent(event);
      if (event?.type === "done") channel.close();
    });
    void this.#runTurn(turn, text, channel);
  }

  async #runTurn(turn: number, text: string, channel: Channel<unknown>): Promise<void> {
    try {
      const id = await copilotApi.send(this.#chatId, text, this.#target?.sessionId ?? null, currentLanguage(), channel);
      if (turn === this.#turn && typeof id === "string") this.#chatId = id;
    } catch (err) {
      channel.close();
      if (turn === this.#turn) {
        this.#flush();
        this.#view.draw(this.#log.append({ kind: "error", parts: BackendError.from(err).parts }));
      }
    }
    if (turn === this.#turn && this.#busy) this.#setBusy(false);
  }

  #onEvent(event: AgentEvent): void {
    if (event.type === "text") {
      this.#textBuffer += event.text;
      this.#flushTimer ??= setTimeout(() => this.#flush(), TEXT_COALESCE_MS);
      return;
    }
    this.#flush();
    switch (event.type) {
      case "chat":
        this.#chatId = event.id;
        if (this.#busy) this.#dom.stop.disabled = false;
        break;
      case "tool":
        if (adoptActivity(this.#log, this.#activity, event.item)) this.#view.renderActivity();
        this.#view.draw(this.#log.putTool(event.item));
        break;
      case "approval": {
        const change = this.#log.setApproval(event.toolId, event.approval);
        if (change) this.#view.draw(change);
        else this.#view.refreshIndicator();
        break;
      }
      case "done":
        this.#setBusy(false);
        break;
      case "error":
        this.#view.draw(this.#log.append({ kind: "error", parts: event.parts }));
        break;
    }
    // A card redrawn in its place takes its button's focus with it.
    this.#focusWaiting();
  }

  #flush(): void {
    if (this.#flushTimer !== null) clearTimeout(this.#flushTimer);
    this.#flushTimer = null;
    const text = this.#textBuffer;
    this.#textBuffer = "";
    const change = this.#log.addText(text);
    if (change) this.#view.draw(change);
  }

  #dropText(): void {
    if (this.#flushTimer !== null) clearTimeout(this.#flushTimer);
    this.#flushTimer = null;
    this.#textBuffer = "";
  }

  #stop(): void {
    const chatId = this.#chatId;
    if (chatId === null) return;
    this.#dom.stop.disabled = true;
    const turn = this.#turn;
    copilotApi.stop(chatId).catch((err: unknown) => {
      if (turn === this.#turn) this.#view.draw(this.#log.append({ kind: "error", parts: BackendError.from(err).parts }));
    });
  }

  #setBusy(on: boolean): void {
    const d = this.#dom;
    const was = this.#busy;
    this.#busy = on;
    if (!on) {
      const waiting = [...this.#log.pending.keys()];
      this.#log.pending.clear();
      for (const id of waiting) {
        const at = this.#log.indexOfTool(id);
        if (at >= 0) this.#view.draw({ op: "replace", index: at });
      }
    }
    d.input.disabled = on;
    d.send.hidden = on;
    d.stop.hidden = !on;
    d.stop.disabled = !on || this.#chatId === null;
    d.newChat.disabled = on;
    d.historyButton.disabled = on;
    this.#view.refreshIndicator();
    if (!on && was && this.#layout.visible) d.input.focus();
  }

  #newChat(): void {
    if (this.#busy) return;
    this.#clearChat();
    this.#dom.input.focus();
  }

  #clearChat(): void {
    this.#turn++;
    this.#chatId = null;
    this.#dropText();
    this.#history.close();
    this.#view.draw(this.#log.reset());
  }

  async #openChat(id: string): Promise<void> {
    if (this.#busy) {
      alertText(t("busy"));
      return;
    }
    let view: ReturnType<typeof readChatView>;
    try {
      view = readChatView(await copilotApi.chat(id));
      if (!view) throw new Error("unreadable chat");
    } catch (err) {
      alertText(errorText(err));
      return;
    }
    if (this.#busy) return;
    this.#turn++;
    this.#chatId = view.id;
    this.#dropText();
    this.#history.close();
    this.#view.draw(this.#log.reset(view.items));
    this.#view.forceScroll();
  }

  #route(item: ToolItem, approval: Approval | null): void {
    const routed = routeActivity(this.#log, this.#activity, item, approval);
    // A panel not built yet draws the whole log and list when it is.
    if (!this.#ui.ifBuilt()) return;
    if (routed.to === "chat") this.#view.draw(routed.change);
    else this.#view.renderActivity();
  }

  #approvalEvent(payload: unknown): void {
    const request = readApprovalRequest(payload);
    if (!request) return;
    // A request for approval shows the panel, so it is built now.
    this.#ui.get();
    if (request.item) this.#route(request.item, request.approval);
    else {
      const change = this.#log.setApproval(request.toolId, request.approval);
      if (change) this.#view.draw(change);
      else if (this.#activity.setApproval(request.toolId, request.approval)) this.#view.renderActivity();
      else this.#view.refreshIndicator();
    }
    if (!this.#layout.visible) this.#layout.show(true);
    this.#focusWaiting();
  }

  /**
   * The Approve button of a waiting action takes the focus when nothing has
   * it (the text box is disabled while a turn runs) or another card has it;
   * never from a terminal, a field or a dialog, where a key typed for them
   * would answer the wait.
   */
  #focusWaiting(): void {
    if (!this.#layout.visible) return;
    const at = focusLost() ? null : document.activeElement;
    if (at && !(this.#dom.root.contains(at) && at.closest(".tool-card"))) return;
    if (at?.closest(".tool-approval")) return;
    this.#dom.root.querySelector<HTMLButtonElement>(".tool-approve:not(:disabled)")?.focus();
  }

  #sizeInput(): void {
    const input = this.#dom.input;
    input.style.height = "auto";
    input.style.height = `${Math.min(input.scrollHeight, INPUT_MAX_PX)}px`;
  }
}

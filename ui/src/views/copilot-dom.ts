// The elements of the assistant panel inside #copilot, and their texts.
// Ids are what the window tests and the panel's parts find them by.
import { APPROVAL_MODES } from "../core/copilot-settings.js";
import type { Translate } from "../core/i18n.js";
import { byId, el, icon } from "../dom.js";
import type { IconName } from "../icons.js";

export interface PanelDom {
  readonly root: HTMLElement;
  readonly splitter: HTMLElement;
  readonly toolbarButton: HTMLButtonElement;
  readonly toolbarLabel: HTMLElement;
  readonly title: HTMLElement;
  readonly newChat: HTMLButtonElement;
  readonly historyButton: HTMLButtonElement;
  readonly settingsButton: HTMLButtonElement;
  readonly close: HTMLButtonElement;
  readonly target: HTMLElement;
  readonly approval: HTMLSelectElement;
  readonly mcp: HTMLElement;
  readonly mcpTitle: HTMLElement;
  readonly mcpClear: HTMLButtonElement;
  readonly mcpList: HTMLElement;
  readonly log: HTMLElement;
  readonly empty: HTMLElement;
  readonly emptyTitle: HTMLElement;
  readonly emptyText: HTMLElement;
  readonly examples: readonly HTMLButtonElement[];
  readonly messages: HTMLElement;
  readonly indicator: HTMLElement;
  readonly indicatorText: HTMLElement;
  readonly history: HTMLElement;
  readonly historyTitle: HTMLElement;
  readonly historyList: HTMLElement;
  readonly form: HTMLFormElement;
  readonly input: HTMLTextAreaElement;
  readonly stop: HTMLButtonElement;
  readonly send: HTMLButtonElement;
}

function iconButton(id: string, name: IconName, className = "tb-btn icon-only"): HTMLButtonElement {
  const button = el("button", className);
  button.id = id;
  button.type = "button";
  button.append(icon(name));
  return button;
}

/** The panel's toolbar button, there from the start while the panel itself waits for its first use. */
export type ToolbarDom = Pick<PanelDom, "toolbarButton" | "toolbarLabel">;

/** Builds the toolbar button into the toolbar's tool slot. */
export function buildToolbarButton(): ToolbarDom {
  const toolbarButton = el("button", "tb-btn copilot-btn");
  toolbarButton.id = "btn-copilot";
  toolbarButton.type = "button";
  toolbarButton.setAttribute("aria-pressed", "false");
  const toolbarLabel = el("span");
  toolbarButton.append(icon("robot"), toolbarLabel);
  byId("toolbar-tools").append(toolbarButton);
  return { toolbarButton, toolbarLabel };
}

/** Builds the panel into #copilot, beside its toolbar button. */
export function buildPanelDom({ toolbarButton, toolbarLabel }: ToolbarDom): PanelDom {
  const root = byId("copilot");
  const splitter = byId("copilot-splitter");

  const header = el("header", "cp-header");
  const title = el("h2", "cp-title");
  const newChat = iconButton("cp-new", "message-plus");
  const historyButton = iconButton("cp-history-btn", "history");
  historyButton.setAttribute("aria-expanded", "false");
  const settingsButton = iconButton("cp-settings-btn", "cog");
  const close = iconButton("cp-close", "close");
  header.append(icon("robot", "cp-logo"), title, el("span", "cp-fill"), newChat, historyButton, settingsButton, close);

  const bar = el("div", "cp-bar");
  const target = el("span", "cp-target");
  target.id = "cp-target";
  const approval = el("select", "field cp-approval");
  approval.id = "cp-approval";
  for (const mode of APPROVAL_MODES) {
    const option = el("option");
    option.value = mode;
    approval.append(option);
  }
  approval.disabled = true;
  bar.append(target, approval);

  const mcp = el("section", "cp-mcp");
  mcp.id = "cp-mcp";
  mcp.hidden = true;
  const mcpHead = el("div", "cp-mcp-head");
  const mcpTitle = el("span", "cp-mcp-title");
  const mcpClear = el("button", "cp-link");
  mcpClear.id = "cp-mcp-clear";
  mcpClear.type = "button";
  mcpHead.append(icon("link"), mcpTitle, el("span", "cp-fill"), mcpClear);
  const mcpList = el("div", "cp-mcp-list");
  mcpList.id = "cp-mcp-list";
  mcp.append(mcpHead, mcpList);

  const log = el("div", "cp-log");
  log.id = "cp-log";
  const empty = el("div", "cp-empty");
  empty.id = "cp-empty";
  const emptyTitle = el("h3", "cp-empty-title");
  const emptyText = el("p", "cp-empty-text");
  const exampleBox = el("div", "cp-examples");
  const examples = [1, 2, 3, 4].map((n) => {
    const b = el("button", "cp-example");
    b.type = "button";
    b.dataset.example = String(n);
    exampleBox.append(b);
    return b;
  });
  const emptyIcon = el("div", "cp-empty-icon");
  emptyIcon.append(icon("creation"));
  empty.append(emptyIcon, emptyTitle, emptyText, exampleBox);
  const messages = el("div", "cp-messages");
  messages.id = "cp-messages";
  const indicator = el("div", "cp-thinking");
  indicator.id = "cp-thinking";
  indicator.hidden = true;
  const indicatorText = el("span");
  const dots = el("span", "cp-dots");
  dots.append(el("i"), el("i"), el("i"));
  indicator.append(dots, indicatorText);
  log.append(empty, messages, indicator);

  const history = el("div", "cp-history");
  history.id = "cp-history";
  history.hidden = true;
  const historyTitle = el("h3", "cp-history-title");
  const historyList = el("div", "cp-history-list");
  historyList.id = "cp-history-list";
  history.append(historyTitle, historyList);

  const body = el("div", "cp-body");
  body.append(mcp, log, history);

  const form = el("form", "cp-form");
  form.id = "cp-form";
  const input = el("textarea", "field cp-input");
  input.id = "cp-input";
  input.rows = 2;
  input.spellcheck = false;
  const stop = el("button", "btn cp-stop");
  stop.id = "cp-stop";
  stop.type = "button";
  stop.hidden = true;
  const send = iconButton("cp-send", "send", "btn primary icon-only cp-send");
  send.type = "submit";
  form.append(input, stop, send);

  root.replaceChildren(header, bar, body, form);
  return {
    root, splitter, toolbarButton, toolbarLabel, title, newChat, historyButton, settingsButton, close, target, approval,
    mcp, mcpTitle, mcpClear, mcpList, log, empty, emptyTitle, emptyText, examples, messages, indicator, indicatorText,
    history, historyTitle, historyList, form, input, stop, send,
  };
}

export function applyToolbarTexts(dom: ToolbarDom, t: Translate): void {
  dom.toolbarLabel.textContent = t("toolbar.copilot");
  dom.toolbarButton.title = t("toolbar.copilotTip");
}

/** Writes the fixed texts of the panel in the current language. */
export function applyPanelTexts(dom: PanelDom, t: Translate): void {
  applyToolbarTexts(dom, t);
  dom.title.textContent = t("cp.title");
  const tip = (button: HTMLElement, key: string) => {
    button.title = t(key);
    button.setAttribute("aria-label", t(key));
  };
  tip(dom.newChat, "cp.newChat");
  tip(dom.historyButton, "cp.history");
  tip(dom.settingsButton, "cp.settings");
  tip(dom.close, "cp.close");
  tip(dom.send, "cp.send");
  dom.splitter.title = t("cp.splitterTip");
  dom.approval.title = t("cp.approval");
  dom.approval.setAttribute("aria-label", t("cp.approval"));
  for (const option of dom.approval.options) option.textContent = t(`cp.approval.${option.value}`);
  dom.mcpTitle.textContent = t("cp.mcp.title");
  dom.mcpClear.textContent = t("cp.mcp.clear");
  dom.emptyTitle.textContent = t("cp.empty.title");
  dom.emptyText.textContent = t("cp.empty.text");
  dom.examples.forEach((b, i) => (b.textContent = t(`cp.example${i + 1}`)));
  dom.historyTitle.textContent = t("cp.history.title");
  dom.input.placeholder = t("cp.placeholder");
  dom.stop.replaceChildren(icon("stop"), el("span", undefined, t("cp.stop")));
  dom.stop.title = t("cp.stopTip");
}

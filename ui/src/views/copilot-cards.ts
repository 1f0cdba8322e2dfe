// The card of one tool action: its icon, summary and status, its output
// behind a toggle, and, while it waits, what exactly it will do and where,
// and the row that approves or denies it.
import { namesSession, visibleControls } from "../core/approval.js";
import { toolIcon, type Approval, type ToolItem } from "../core/copilot.js";
import type { Translate } from "../core/i18n.js";
import { el, icon } from "../dom.js";

export interface CardOptions {
  /** The wait this card answers; the approval rows show only with one and while pending. */
  readonly approval: Approval | null;
  /** Cards of the MCP activity list carry no "via MCP" chip. */
  readonly inActivity: boolean;
  readonly outputOpen: boolean;
  readonly onToggle: () => void;
  /** Answers the wait; resolves when the back end took the answer, rejects on failure. */
  readonly onAnswer: (requestId: string, approved: boolean) => Promise<void>;
}

export function toolCard(item: ToolItem, options: CardOptions, t: Translate): HTMLElement {
  const card = el("div", `tool-card status-${item.status}`);
  card.dataset.toolId = item.id;
  const head = el("div", "tool-head");
  const summary = el("span", "tool-summary", item.summary);
  summary.title = item.tool;
  head.append(icon(toolIcon(item.tool), "tool-icon"), summary);
  if (item.source === "mcp" && !options.inActivity) head.append(el("span", "chip tool-mcp", t("tool.mcp")));
  head.append(el("span", "tool-badge", t(`status.${item.status}`)));
  card.append(head);
  const runs = runsShown(item, t);
  if (runs !== null) card.append(runs);

  if (item.output !== null) {
    head.classList.add("toggle");
    head.title = t("tool.output");
    head.tabIndex = 0;
    head.setAttribute("role", "button");
    head.setAttribute("aria-expanded", String(options.outputOpen));
    head.append(icon(options.outputOpen ? "chevron-down" : "chevron-right", "tool-chevron"));
    const toggle = () => options.onToggle();
    head.addEventListener("click", toggle);
    head.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        toggle();
      }
    });
    const output = el("pre", "tool-output", item.output === "" ? t("tool.noOutput") : item.output);
    output.hidden = !options.outputOpen;
    card.append(output);
  }

  const approval = options.approval;
  if (approval !== null && item.status === "pending") card.append(approvalShown(item, approval, t), approvalRow(approval.requestId, options, t));
  return card;
}

/**
 * What the user approves, whole: the session the action goes to, and the
 * exact text it sends, wrapped and with its control characters visible
 * (the head's one-line summary may hide a second line or an Enter).
 */
function approvalShown(item: ToolItem, approval: Approval, t: Translate): HTMLElement {
  const box = el("div", "tool-shown");
  const target = approval.target;
  if (target !== null) box.append(el("div", "tool-target", t("tool.target", { name: target.name, host: target.host })));
  else if (namesSession(item.tool)) box.append(el("div", "tool-target none", t("tool.noTarget")));
  if (approval.text !== "") box.append(el("pre", "tool-text", visibleControls(approval.text)));
  return box;
}

/**
 * The line that runs beside the command the summary shows as the model
 * wrote it: where the two differ by more than quoting, or where the server
 * has no /bin/sh and the login shell gets the command.
 */
function runsShown(item: ToolItem, t: Translate): HTMLElement | null {
  if (item.runs === undefined && item.loginShell !== true) return null;
  const box = el("div", "tool-runs");
  box.append(el("div", "tool-runs-label", t(item.loginShell === true ? "tool.runsLogin" : "tool.runs")));
  if (item.runs !== undefined) box.append(el("pre", "tool-text", visibleControls(item.runs)));
  return box;
}

function approvalRow(requestId: string, options: CardOptions, t: Translate): HTMLElement {
  const row = el("div", "tool-approval");
  const deny = el("button", "btn tool-deny");
  const approve = el("button", "btn primary tool-approve");
  deny.type = approve.type = "button";
  deny.append(icon("cancel"), el("span", undefined, t("tool.deny")));
  approve.append(icon("check"), el("span", undefined, t("tool.approve")));
  const answer = (approved: boolean) => {
    deny.disabled = approve.disabled = true;
    options.onAnswer(requestId, approved).catch(() => {
      deny.disabled = approve.disabled = false;
    });
  };
  deny.addEventListener("click", () => answer(false));
  approve.addEventListener("click", () => answer(true));
  row.append(el("span", "tool-question", t("tool.question")), deny, approve);
  return row;
}

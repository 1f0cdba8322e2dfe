// The tunnel rows of the connection editor: the kind, the listen port and
// the destination's host and port, each under a caption that stays once the
// field is filled and follows the kind (a remote tunnel listens on the
// server and reaches its destination from here).
import type { TunnelFields } from "../core/conn-form.js";
import { translator } from "../core/i18n.js";
import type { Tunnel } from "../core/types.js";
import { el, icon } from "../dom.js";
import { CONN_TEXTS } from "../texts/conn.js";
import { input, select } from "./conn-fields.js";

const t = translator(CONN_TEXTS);

/** A field under its caption; the caption names the field for assistive technology too. */
function cell(control: HTMLInputElement | HTMLSelectElement): { cell: HTMLElement; caption: HTMLElement } {
  const node = el("label", "conn-field tunnel-cell");
  const caption = el("span", "field-label tunnel-caption");
  node.append(caption, control);
  return { cell: node, caption };
}

function setCaption(caption: HTMLElement, text: string): void {
  caption.textContent = text;
  // A caption the column is too narrow for still reads whole as a tooltip.
  caption.title = text;
}

/** A new row, filled from `tunnel` (a new row is local with every field empty); `disabled` while the section is off. */
export function tunnelRow(tunnel: Tunnel | null, disabled: boolean): HTMLElement {
  const row = el("div", "tunnel-row");
  const kind = select("tunnelKind", [["local", "adv.kind.local"], ["remote", "adv.kind.remote"], ["dynamic", "adv.kind.dynamic"]]);
  kind.value = tunnel?.kind ?? "local";
  const listen = input("tunnelListen", "number");
  const destHost = input("tunnelDestHost");
  const destPort = input("tunnelDestPort", "number");
  listen.value = tunnel && tunnel.listenPort ? String(tunnel.listenPort) : "";
  destHost.value = tunnel?.destHost ?? "";
  destPort.value = tunnel && tunnel.destPort ? String(tunnel.destPort) : "";
  const cells = { kind: cell(kind), listen: cell(listen), destHost: cell(destHost), destPort: cell(destPort) };
  const socks = el("span", "tunnel-socks");
  const remove = el("button", "btn icon-only tunnel-remove");
  remove.type = "button";
  remove.title = t("adv.remove");
  remove.setAttribute("aria-label", t("adv.remove"));
  remove.append(icon("close"));
  remove.addEventListener("click", () => row.remove());
  const follow = () => {
    const k = kind.value;
    setCaption(cells.kind.caption, t("adv.kind"));
    setCaption(cells.listen.caption, t(k === "remote" ? "adv.listenRemote" : "adv.listenLocal"));
    setCaption(cells.destHost.caption, t(k === "remote" ? "adv.destHostRemote" : "adv.destHostLocal"));
    setCaption(cells.destPort.caption, t("adv.destPort"));
    cells.destHost.cell.hidden = cells.destPort.cell.hidden = k === "dynamic";
    socks.hidden = k !== "dynamic";
    socks.textContent = t("adv.socks", { port: listen.value.trim() || "…" });
  };
  kind.addEventListener("change", follow);
  listen.addEventListener("input", follow);
  follow();
  row.append(cells.kind.cell, cells.listen.cell, cells.destHost.cell, cells.destPort.cell, socks, remove);
  for (const field of [kind, listen, destHost, destPort]) field.disabled = disabled;
  return row;
}

/** The rows' fields as typed, in order. */
export function tunnelFields(rows: HTMLElement): TunnelFields[] {
  return [...rows.querySelectorAll<HTMLElement>(".tunnel-row")].map((row) => {
    const v = (name: string) => row.querySelector<HTMLInputElement>(`[name="${name}"]`)!.value;
    return { kind: v("tunnelKind") as Tunnel["kind"], listenPort: v("tunnelListen"), destHost: v("tunnelDestHost"), destPort: v("tunnelDestPort") };
  });
}

// The field builders of the connection editor: labelled rows, inputs,
// lists and segmented choices, with their texts from the editor's table.
import { translator } from "../core/i18n.js";
import { el } from "../dom.js";
import { APP_TEXTS } from "../texts/app.js";
import { CONN_TEXTS } from "../texts/conn.js";

const t = translator(CONN_TEXTS);
const ta = translator(APP_TEXTS);

export function labelled(key: string, control: HTMLElement, extraClass = ""): HTMLElement {
  const row = el("label", `conn-field ${extraClass}`.trim());
  const label = el("span", "field-label", t(key));
  label.dataset.i18n = key;
  row.append(label, control);
  return row;
}

export function input(name: string, type = "text", placeholderKey?: string): HTMLInputElement {
  const node = el("input", "field");
  node.name = name;
  node.type = type;
  node.autocomplete = "off";
  node.spellcheck = false;
  if (placeholderKey) {
    node.dataset.i18nPlaceholder = placeholderKey;
    node.placeholder = placeholderKey === "common.optional" ? ta(placeholderKey) : t(placeholderKey);
  }
  return node;
}

export function select(name: string, options: ReadonlyArray<[string, string]>): HTMLSelectElement {
  const node = el("select", "field");
  node.name = name;
  for (const [value, key] of options) {
    const option = el("option", undefined, key.includes(".") ? t(key) : key);
    option.value = value;
    if (key.includes(".")) option.dataset.i18n = key;
    node.append(option);
  }
  return node;
}

export function segmented(name: string, options: ReadonlyArray<[string, string]>): HTMLElement {
  const group = el("div", "segmented");
  group.setAttribute("role", "radiogroup");
  for (const [value, key] of options) {
    const label = el("label", "segment");
    const radio = el("input");
    radio.type = "radio";
    radio.name = name;
    radio.value = value;
    const text = el("span", undefined, key.includes(".") ? t(key) : key);
    if (key.includes(".")) text.dataset.i18n = key;
    label.append(radio, text);
    group.append(label);
  }
  return group;
}

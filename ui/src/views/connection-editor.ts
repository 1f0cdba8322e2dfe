// The connection editor: one modal form for a new, edited or duplicated
// SSH, RDP or serial connection, saved with its secret in one command.
import { api } from "../api.js";
import { errorText } from "../core/errors.js";
import { translator } from "../core/i18n.js";
import { buildConnection, jumpCandidates, portAfterSwitch, type AuthChoice, type ConnForm } from "../core/conn-form.js";
import { DEFAULT_SERIAL } from "../core/format.js";
import { Openings } from "../core/openings.js";
import { newUuid } from "../core/tree-rows.js";
import type { TreeReply } from "../core/tree-change.js";
import type { Connection, Protocol, Tunnel, TreePayload } from "../core/types.js";
import { holdOpen } from "../dialog-hold.js";
import { Disposable } from "../disposable.js";
import { applyTexts, dialogElement, el, icon } from "../dom.js";
import { CONN_TEXTS } from "../texts/conn.js";
import { APP_TEXTS } from "../texts/app.js";
import { input, labelled, segmented, select } from "./conn-fields.js";
import { tunnelFields, tunnelRow } from "./tunnel-rows.js";
import { fillFolderChoice } from "./folder-dialog.js";

const t = translator(CONN_TEXTS);
const ta = translator(APP_TEXTS);
const BAUDS = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600];

export interface EditorHost {
  tree: () => TreePayload;
  applyPayload: (reply: TreeReply) => void;
  expand: (folderId: string) => void;
  /** Selects a node of the tree (the connection just saved). */
  select?: (id: string) => void;
  manageKeys?: () => void;
}

type Mode = "new" | "edit" | "duplicate";

export class ConnectionEditor extends Disposable {
  #edited: Connection | null = null;
  /** Whether the jump list holds every candidate (see #fillJump). */
  #jumpListed = false;
  /** The id a new or duplicated connection gets: one per opening, so a retry saves the same record. */
  #newId = "";
  readonly #openings = new Openings();
  readonly #dialog: HTMLDialogElement;
  readonly #form: HTMLFormElement;
  /** The fields between the title and the buttons: they scroll, the buttons stay in view. */
  readonly #body = el("div", "dialog-body");
  readonly #f: Record<string, HTMLInputElement | HTMLSelectElement> = {};
  readonly #parts: Record<string, HTMLElement> = {};

  constructor(private readonly host: EditorHost) {
    super();
    this.#dialog = dialogElement("dialog conn-dialog");
    this.#dialog.id = "conn-dialog";
    this.#form = el("form");
    this.#form.id = "conn-form";
    this.#form.method = "dialog";
    // Save checks the fields itself (#invalidField): the browser's own check
    // on submit can show nothing for a field it cannot bring into view.
    this.#form.noValidate = true;
    this.#build();
    this.#dialog.append(this.#form);
    document.body.append(this.#dialog);
    this.register(() => this.#dialog.remove());
    this.listen(this.#form, "submit", (event: SubmitEvent) => {
      event.preventDefault();
      void this.#save();
    });
    this.listen(this.#form, "change", (event: Event) => {
      const name = (event.target as HTMLInputElement).name;
      if (name === "protocol") this.#protocolChanged();
      if (name === "protocol" || name === "sshAuth") this.#applyVisibility();
      if (name === "jumpHostId") this.#jumpNote();
    });
    this.listen(this.#dialog, "close", () => {
      // The close of an opening that a newer one replaced arrives after it.
      if (this.#dialog.open) return;
      // A typed password never stays in the page.
      this.#f.secret!.value = "";
      this.#openings.close();
    });
  }

  open(mode: Mode, source: Connection | null, folderId: string | null): void {
    this.#edited = mode === "edit" ? source : null;
    this.#newId = newUuid();
    this.#openings.open();
    this.#form.reset();
    this.#setSaving(false);
    applyTexts(CONN_TEXTS, this.#form);
    applyTexts(APP_TEXTS, this.#form);
    this.#parts.error!.textContent = "";
    this.#parts.title!.textContent = t(mode === "duplicate" ? "conn.titleDuplicate" : mode === "edit" ? "conn.titleEdit" : "conn.titleNew");
    const tree = this.host.tree();
    const f = this.#f;
    f.name!.value = source ? (mode === "duplicate" ? t("conn.copyName", { name: source.name }) : source.name) : "";
    fillFolderChoice(f.folderId as HTMLSelectElement, tree.folders, null, source ? source.folderId : folderId);
    const protocol: Protocol = source?.protocol ?? "ssh";
    this.#radio("protocol", protocol);
    const serial = protocol === "serial";
    f.host!.value = source && !serial ? source.host : "";
    f.serialPort!.value = source && serial ? source.host : "";
    f.port!.value = source && !serial ? String(source.port) : "22";
    f.username!.value = source && !serial ? source.username : "";
    const so = source?.serial ?? DEFAULT_SERIAL;
    f.serialBaud!.value = String(so.baudRate);
    f.serialDataBits!.value = String(so.dataBits);
    f.serialStopBits!.value = String(so.stopBits);
    f.serialParity!.value = so.parity;
    f.serialFlow!.value = so.flowControl;
    const auth = source?.sshAuth ?? { kind: "password" as const };
    this.#radio("sshAuth", auth.kind);
    f.keyPath!.value = auth.kind === "key" ? auth.path : "";
    this.#fillKeys(auth.kind === "vaultKey" ? auth.keyId : "");
    f.rdpWidth!.value = String(source?.rdp?.width ?? 0);
    f.rdpHeight!.value = String(source?.rdp?.height ?? 0);
    f.rdpDomain!.value = source?.rdp?.domain ?? "";
    (this.#parts.advanced as HTMLDetailsElement).open = Boolean(source && (source.jumpHostId || source.tunnels.length > 0));
    this.#fillJump(source?.jumpHostId ?? "");
    this.#parts.tunnels!.replaceChildren();
    for (const tunnel of source?.tunnels ?? []) this.#addTunnel(tunnel);
    this.#applyVisibility();
    if (serial) void this.#refreshPorts();
    if (!this.#dialog.open) this.#dialog.showModal();
    f.name!.focus();
  }

  /** The main window calls this on every payload; only an open editor follows it. */
  refreshCredentials(_payload: TreePayload): void {
    if (!this.#dialog.open) return;
    this.#fillKeys((this.#f.keyId as HTMLSelectElement).value);
    this.#applyVisibility();
  }

  #radio(name: string, value: string): void {
    for (const radio of this.#form.querySelectorAll<HTMLInputElement>(`input[name="${name}"]`)) radio.checked = radio.value === value;
  }

  #choice(name: string): string {
    return this.#form.querySelector<HTMLInputElement>(`input[name="${name}"]:checked`)?.value ?? "";
  }

  #build(): void {
    const f = this.#f;
    const p = this.#parts;
    p.title = el("h2", "dialog-title");
    this.#form.append(p.title, this.#body);
    this.#body.append(labelled("conn.protocol", segmented("protocol", [["ssh", "SSH"], ["rdp", "conn.rdp"], ["serial", "conn.serial"]])));
    f.name = input("name", "text", "conn.namePlaceholder");
    f.name.required = true;
    f.folderId = el("select", "field");
    f.folderId.name = "folderId";
    const top = el("div", "conn-grid two");
    this.#body.append(top);
    const nameRow = el("label", "conn-field");
    const nameLabel = el("span", "field-label", ta("common.name"));
    nameLabel.dataset.i18n = "common.name";
    nameRow.append(nameLabel, f.name);
    top.append(nameRow, labelled("conn.folder", f.folderId));

    f.host = input("host", "text", "conn.hostPlaceholder");
    f.port = input("port", "number");
    Object.assign(f.port, { min: "1", max: "65535" });
    f.username = input("username");
    p.address = el("div", "conn-grid address");
    p.address.append(labelled("conn.host", f.host), labelled("conn.port", f.port), labelled("conn.user", f.username));
    this.#body.append(p.address);

    p.sshAuth = el("div", "conn-section");
    p.sshAuth.append(labelled("conn.auth", segmented("sshAuth", [["password", "conn.authPassword"], ["vaultKey", "conn.authVaultKey"], ["key", "conn.authKeyFile"]])));
    f.keyId = el("select", "field");
    f.keyId.name = "keyId";
    const manage = el("button", "btn");
    manage.type = "button";
    manage.id = "conn-manage-keys";
    manage.dataset.i18n = "conn.manageKeys";
    manage.addEventListener("click", () => this.host.manageKeys?.());
    const keyLine = el("div", "conn-inline");
    keyLine.append(f.keyId, manage);
    p.keyRow = labelled("conn.key", keyLine);
    p.keysNote = el("p", "field-note");
    p.keysNote.id = "conn-keys-note";
    p.keyRow.append(p.keysNote);
    f.keyPath = input("keyPath");
    f.keyPath.placeholder = "~/.ssh/id_ed25519";
    p.keyPathRow = labelled("conn.keyPath", f.keyPath);
    p.sshAuth.append(p.keyRow, p.keyPathRow);
    this.#body.append(p.sshAuth);

    f.rdpWidth = input("rdpWidth", "number");
    f.rdpHeight = input("rdpHeight", "number");
    for (const n of [f.rdpWidth, f.rdpHeight]) Object.assign(n, { min: "0", max: "8192" });
    f.rdpDomain = input("rdpDomain", "text", "common.optional");
    p.rdp = el("div", "conn-section");
    const rdpGrid = el("div", "conn-grid three");
    rdpGrid.append(labelled("conn.width", f.rdpWidth), labelled("conn.height", f.rdpHeight), labelled("conn.domain", f.rdpDomain));
    const sizeHint = el("p", "field-note", t("conn.sizeHint"));
    sizeHint.dataset.i18n = "conn.sizeHint";
    p.rdp.append(rdpGrid, sizeHint);
    this.#body.append(p.rdp);

    this.#buildSerial();
    this.#buildSecret();
    this.#buildAdvanced();
    p.error = el("p", "form-error");
    p.error.id = "conn-error";
    p.error.setAttribute("role", "alert");
    const actions = el("footer", "dialog-actions");
    const cancel = el("button", "btn", ta("common.cancel"));
    cancel.type = "button";
    cancel.dataset.close = "";
    cancel.dataset.i18n = "common.cancel";
    const save = el("button", "btn primary", ta("common.save"));
    save.type = "submit";
    save.value = "save";
    save.id = "conn-save";
    save.dataset.i18n = "common.save";
    actions.append(cancel, save);
    this.#form.append(p.error, actions);
  }

  #buildSerial(): void {
    const f = this.#f;
    const p = this.#parts;
    f.serialPort = input("serialPort", "text", "serial.portPlaceholder");
    f.serialPort.setAttribute("list", "conn-serial-ports");
    const ports = el("datalist");
    ports.id = "conn-serial-ports";
    const refresh = el("button", "btn icon-only");
    refresh.type = "button";
    refresh.id = "conn-serial-refresh";
    refresh.dataset.i18nTitle = "serial.refresh";
    refresh.title = t("serial.refresh");
    refresh.append(icon("refresh"));
    refresh.addEventListener("click", () => void this.#refreshPorts());
    const portLine = el("div", "conn-inline");
    portLine.append(f.serialPort, refresh, ports);
    f.serialBaud = input("serialBaud", "number");
    Object.assign(f.serialBaud, { min: "1", max: "4000000" });
    f.serialBaud.setAttribute("list", "conn-bauds");
    const bauds = el("datalist");
    bauds.id = "conn-bauds";
    for (const b of BAUDS) bauds.append(Object.assign(el("option"), { value: String(b) }));
    f.serialDataBits = select("serialDataBits", [["8", "8"], ["7", "7"], ["6", "6"], ["5", "5"]]);
    f.serialStopBits = select("serialStopBits", [["1", "1"], ["2", "2"]]);
    f.serialParity = select("serialParity", [["none", "serial.parityNone"], ["even", "serial.parityEven"], ["odd", "serial.parityOdd"]]);
    f.serialFlow = select("serialFlow", [["none", "serial.flowNone"], ["software", "serial.flowSoftware"], ["hardware", "serial.flowHardware"]]);
    p.serialNote = el("p", "field-note");
    p.serialNote.id = "conn-serial-note";
    p.serial = el("div", "conn-section");
    const portRow = labelled("serial.port", portLine);
    portRow.append(p.serialNote);
    const grid = el("div", "conn-grid three");
    grid.append(labelled("serial.baud", f.serialBaud), labelled("serial.dataBits", f.serialDataBits), labelled("serial.stopBits", f.serialStopBits));
    const grid2 = el("div", "conn-grid two");
    grid2.append(labelled("serial.parity", f.serialParity), labelled("serial.flow", f.serialFlow));
    const hint = el("p", "field-note", t("serial.hint"));
    hint.dataset.i18n = "serial.hint";
    p.serial.append(portRow, bauds, grid, grid2, hint);
    this.#body.append(p.serial);
  }

  #buildSecret(): void {
    const f = this.#f;
    const p = this.#parts;
    f.secret = input("secret", "password");
    p.secretLabel = el("span", "field-label");
    p.secretLabel.id = "conn-secret-label";
    const field = el("div", "secret-field");
    field.append(icon("lock"), f.secret);
    p.secret = el("div", "conn-section");
    const row = el("label", "conn-field");
    row.append(p.secretLabel, field);
    f.forgetSecret = el("input");
    f.forgetSecret.type = "checkbox";
    f.forgetSecret.name = "forgetSecret";
    p.forgetRow = el("label", "check-row");
    p.forgetRow.id = "forget-secret-row";
    p.forgetText = el("span", undefined, t("conn.forgetSecret"));
    p.forgetText.dataset.i18n = "conn.forgetSecret";
    p.forgetRow.append(f.forgetSecret, p.forgetText);
    p.vaultNote = el("p", "field-note");
    p.vaultNote.id = "vault-note";
    p.secret.append(row, p.forgetRow, p.vaultNote);
    this.#body.append(p.secret);
  }

  #buildAdvanced(): void {
    const f = this.#f;
    const p = this.#parts;
    const details = el("details", "conn-advanced");
    details.id = "conn-advanced";
    const summary = el("summary", undefined, t("adv.title"));
    summary.dataset.i18n = "adv.title";
    f.jumpHostId = el("select", "field");
    f.jumpHostId.name = "jumpHostId";
    p.jumpNote = el("p", "field-note");
    p.jumpNote.id = "conn-jump-note";
    const jumpRow = labelled("adv.jump", f.jumpHostId);
    jumpRow.append(p.jumpNote);
    p.tunnels = el("div", "tunnel-rows");
    p.tunnels.id = "conn-tunnels";
    const add = el("button", "btn");
    add.type = "button";
    add.id = "conn-tunnel-add";
    add.append(icon("plus"));
    const addText = el("span", undefined, t("adv.addTunnel"));
    addText.dataset.i18n = "adv.addTunnel";
    add.append(addText);
    // The new row's first field takes the focus, so that typing fills it.
    add.addEventListener("click", () => this.#addTunnel(null).querySelector<HTMLElement>("select, input")?.focus());
    const tunnelsLabel = el("span", "field-label", t("adv.tunnels"));
    tunnelsLabel.dataset.i18n = "adv.tunnels";
    const hint = el("p", "field-note", t("adv.tunnelsHint"));
    hint.dataset.i18n = "adv.tunnelsHint";
    const body = el("div", "conn-advanced-body");
    body.append(jumpRow, tunnelsLabel, p.tunnels, add, hint);
    details.append(summary, body);
    details.addEventListener("toggle", () => {
      if (details.open && !this.#jumpListed) this.#fillJump(f.jumpHostId!.value);
    });
    p.advanced = details;
    this.#body.append(details);
  }

  #addTunnel(tunnel: Tunnel | null): HTMLElement {
    const row = tunnelRow(tunnel, this.#parts.advanced!.hidden === true);
    this.#parts.tunnels!.append(row);
    return row;
  }

  #fillKeys(chosen: string): void {
    const tree = this.host.tree();
    const unlocked = tree.vault.status === "unlocked";
    const keys = unlocked ? tree.vaultKeys : [];
    const firstKey = !unlocked ? "keys.locked" : keys.length > 0 ? "keys.choose" : "keys.none";
    const first = el("option", undefined, t(firstKey));
    first.value = "";
    const options = [first, ...keys.map((k) => Object.assign(el("option", undefined, `${k.name} · ${k.algorithm}`), { value: k.id }))];
    const list = this.#f.keyId as HTMLSelectElement;
    list.replaceChildren(...options);
    list.value = options.some((o) => o.value === chosen) ? chosen : "";
    this.#parts.keysNote!.textContent = t(!unlocked ? "keys.noteLocked" : keys.length > 0 ? "keys.noteReady" : "keys.noteEmpty");
  }

  // Every SSH connection may be a candidate, thousands of options that each
  // later change to the dialog's style would go over: while the advanced
  // section is closed the list holds only the choice, and fills on opening.
  #fillJump(chosen: string): void {
    const tree = this.host.tree();
    const none = el("option", undefined, t("adv.jumpNone"));
    none.value = "";
    this.#jumpListed = (this.#parts.advanced as HTMLDetailsElement).open;
    const candidates = jumpCandidates(tree, this.#edited?.id ?? null);
    const shown = this.#jumpListed ? candidates : candidates.filter((c) => c.id === chosen);
    const options = [none, ...shown.map((c) =>
      Object.assign(el("option", undefined, `${c.name} · ${c.username}@${c.host}`), { value: c.id }))];
    const list = this.#f.jumpHostId as HTMLSelectElement;
    list.replaceChildren(...options);
    list.value = options.some((o) => o.value === chosen) ? chosen : "";
    this.#jumpNote();
  }

  #jumpNote(): void {
    const tree = this.host.tree();
    const jump = tree.connections.find((c) => c.id === this.#f.jumpHostId!.value);
    if (!jump) {
      this.#parts.jumpNote!.textContent = "";
      return;
    }
    const noSecret = jump.sshAuth.kind === "password" && !tree.savedSecrets.includes(jump.id);
    this.#parts.jumpNote!.textContent = noSecret ? `${t("adv.jumpNote")}\n${t("adv.jumpNoSecret", { name: jump.name })}` : t("adv.jumpNote");
  }

  #protocolChanged(): void {
    const protocol = this.#choice("protocol") as Protocol;
    this.#f.port!.value = portAfterSwitch(this.#f.port!.value, protocol);
    if (protocol === "serial") void this.#refreshPorts();
  }

  #applyVisibility(): void {
    const f = this.#f;
    const p = this.#parts;
    const protocol = this.#choice("protocol") as Protocol;
    const auth = this.#choice("sshAuth") as AuthChoice;
    const ssh = protocol === "ssh";
    const serial = protocol === "serial";
    const tree = this.host.tree();
    const unlocked = tree.vault.status === "unlocked";
    p.address!.hidden = serial;
    for (const name of ["host", "port", "username"]) {
      f[name]!.disabled = serial;
      (f[name] as HTMLInputElement).required = !serial;
    }
    (f.serialPort as HTMLInputElement).required = serial;
    (f.serialBaud as HTMLInputElement).required = serial;
    p.sshAuth!.hidden = !ssh;
    p.advanced!.hidden = !ssh;
    p.rdp!.hidden = protocol !== "rdp";
    p.serial!.hidden = !serial;
    // The sections of other protocols are not saved from the form, so their
    // limits do not apply: a disabled field is never checked.
    for (const section of [p.rdp!, p.serial!, p.tunnels!]) {
      const hidden = section === p.tunnels ? !ssh : section.hidden === true;
      for (const field of section.querySelectorAll<HTMLInputElement | HTMLSelectElement>("input, select")) field.disabled = hidden;
    }
    p.keyPathRow!.hidden = auth !== "key";
    p.keyRow!.hidden = auth !== "vaultKey";
    this.#fillKeys((f.keyId as HTMLSelectElement).value);
    p.secret!.hidden = serial || (ssh && auth === "vaultKey");
    const saved = this.#edited !== null && tree.savedSecrets.includes(this.#edited.id);
    const passphrase = ssh && auth === "key";
    p.secretLabel!.textContent = t(passphrase ? "conn.passphrase" : "conn.password");
    p.forgetText!.dataset.i18n = passphrase ? "conn.forgetPassphrase" : "conn.forgetSecret";
    p.forgetText!.textContent = t(p.forgetText!.dataset.i18n);
    (f.secret as HTMLInputElement).placeholder = t(saved ? "conn.secretSaved" : "conn.secretOptional");
    f.secret!.disabled = !unlocked;
    p.forgetRow!.hidden = !(saved && unlocked);
    p.vaultNote!.textContent = t(unlocked ? "conn.vaultUnlocked" : tree.vault.status === "locked" ? "conn.vaultLocked" : "conn.vaultMissing");
  }

  async #refreshPorts(): Promise<void> {
    const ports = await api.serialPorts<{ name: string; description: string | null }>().catch(() => []);
    const list = document.getElementById("conn-serial-ports");
    list?.replaceChildren(...ports.map((port) =>
      Object.assign(el("option"), { value: port.name, label: port.description ? `${port.name} · ${port.description}` : port.name })));
    this.#parts.serialNote!.textContent = ports.length > 0 ? t("serial.found", { ports: ports.map((p) => p.name).join(", ") }) : t("serial.noneFound");
    if (this.#f.serialPort!.value.trim() === "" && ports.length === 1) this.#f.serialPort!.value = ports[0]!.name;
  }

  #formValues(): ConnForm {
    const v = (name: string) => this.#f[name]!.value;
    const secretHidden = this.#parts.secret!.hidden || this.#f.secret!.disabled;
    return {
      protocol: this.#choice("protocol") as Protocol,
      name: v("name"), folderId: v("folderId"), host: v("host"), port: v("port"), username: v("username"),
      auth: this.#choice("sshAuth") as AuthChoice, keyId: v("keyId"), keyPath: v("keyPath"),
      rdpWidth: v("rdpWidth"), rdpHeight: v("rdpHeight"), rdpDomain: v("rdpDomain"),
      serialPort: v("serialPort"), serialBaud: v("serialBaud"), serialDataBits: v("serialDataBits"),
      serialStopBits: v("serialStopBits"), serialParity: v("serialParity"), serialFlow: v("serialFlow"),
      jumpHostId: v("jumpHostId"), tunnels: tunnelFields(this.#parts.tunnels!),
      // A field hidden for the chosen authentication is never sent.
      secret: secretHidden ? null : v("secret"),
      forgetSecret: !this.#parts.forgetRow!.hidden && (this.#f.forgetSecret as HTMLInputElement).checked,
    };
  }

  /** The first field, in page order, that the browser's checks refuse (disabled fields are never checked). */
  #invalidField(): HTMLInputElement | HTMLSelectElement | null {
    for (const field of this.#form.querySelectorAll<HTMLInputElement | HTMLSelectElement>("input, select")) {
      if (field.willValidate && !field.checkValidity()) return field;
    }
    return null;
  }

  /** The label of a field's row (a tunnel field's caption), else its placeholder. */
  #fieldLabel(field: HTMLInputElement | HTMLSelectElement): string {
    const label = field.closest(".conn-field")?.querySelector(".field-label")?.textContent;
    return label || (field instanceof HTMLInputElement ? field.placeholder : "") || field.name;
  }

  #setSaving(saving: boolean): void {
    (this.#form.querySelector("#conn-save") as HTMLButtonElement).disabled = saving;
  }

  async #save(): Promise<void> {
    if (this.#openings.busy()) return;
    const error = this.#parts.error!;
    error.textContent = "";
    const invalid = this.#invalidField();
    if (invalid) {
      // Brought into view with its message, in the error line as well as at the field.
      if (invalid.closest("details") === this.#parts.advanced) (this.#parts.advanced as HTMLDetailsElement).open = true;
      error.textContent = `${this.#fieldLabel(invalid)}: ${invalid.validationMessage}`;
      invalid.focus();
      invalid.reportValidity();
      return;
    }
    const built = buildConnection(this.#formValues(), this.#edited, () => this.#newId);
    if (!("connection" in built)) {
      if (built.advanced) (this.#parts.advanced as HTMLDetailsElement).open = true;
      error.textContent = t(built.key, built.params);
      return;
    }
    const opening = this.#openings.begin()!;
    this.#setSaving(true);
    try {
      const since = this.host.tree().revision;
      const reply = await holdOpen(this.#dialog, () => api.saveConnection(built.connection, built.secret, built.forgetSecret, since));
      if (built.connection.folderId) this.host.expand(built.connection.folderId);
      this.host.applyPayload(reply);
      // What was just saved is what the toolbar acts on next (Connect, or a new connection beside it).
      this.host.select?.(built.connection.id);
      if (this.#openings.isCurrent(opening)) this.#dialog.close("save");
    } catch (err) {
      if (this.#openings.isCurrent(opening)) error.textContent = errorText(err);
      // The record may have been stored before the vault step failed.
      await api.treeList().then(this.host.applyPayload, () => {});
    } finally {
      this.#openings.end(opening);
      if (this.#openings.isCurrent(opening)) this.#setSaving(false);
    }
  }
}

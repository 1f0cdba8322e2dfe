// The vault's state in the status bar, and which vault buttons of the
// toolbar are shown for it.
import { translator } from "../core/i18n.js";
import type { TreePayload, VaultStatus } from "../core/types.js";
import { icon } from "../dom.js";
import type { IconName } from "../icons.js";
import { APP_TEXTS } from "../texts/app.js";

const t = translator(APP_TEXTS);

const LOOK: Record<VaultStatus, { icon: IconName; tip: string; buttons: readonly string[] }> = {
  missing: { icon: "lock", tip: "vault.state.missingTip", buttons: ["vault-create", "vault-restore"] },
  locked: { icon: "lock", tip: "vault.state.lockedTip", buttons: ["vault-unlock"] },
  unlocked: { icon: "lock-open", tip: "vault.state.unlockedTip", buttons: ["vault-open", "vault-lock"] },
};

const BUTTONS = ["vault-create", "vault-unlock", "vault-restore", "vault-open", "vault-lock"] as const;

export function vaultStateText(payload: TreePayload): string {
  const status = payload.vault.status;
  if (status !== "unlocked") return t(`vault.state.${status}`);
  return t("vault.state.unlocked", {
    secrets: t("vault.count.secrets", { n: payload.savedSecrets.length }),
    keys: t("vault.count.keys", { n: payload.vaultKeys.length }),
  });
}

export function renderVaultState(payload: TreePayload): void {
  const status: VaultStatus = LOOK[payload.vault.status] ? payload.vault.status : "missing";
  const look = LOOK[status];
  const node = document.getElementById("vault-state");
  if (node) {
    node.dataset.status = status;
    node.title = t(look.tip);
    node.querySelector(":scope > svg")?.replaceWith(icon(look.icon));
    const text = document.getElementById("vault-state-text");
    if (text) text.textContent = vaultStateText(payload);
  }
  for (const id of BUTTONS) {
    const button = document.getElementById(id);
    if (button) button.hidden = !look.buttons.includes(id);
  }
}

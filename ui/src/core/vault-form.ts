// The checks of the vault dialog's form and the proposed backup file name.

export type VaultMode = "create" | "unlock" | "authorize" | "change" | "backup" | "restore";

export const MIN_VAULT_PASSWORD = 8;

/** Length in Unicode code points. */
export function codePoints(text: string): number {
  return [...text].length;
}

/** The first problem of the form as a text key and its values, or null when it may be sent. */
export function vaultFormError(
  mode: VaultMode,
  fields: { password: string; next: string; confirm: string },
): { key: string; params?: { n: number } } | null {
  if (mode === "create" || mode === "change") {
    const value = mode === "change" ? fields.next : fields.password;
    if (codePoints(value) < MIN_VAULT_PASSWORD) return { key: "vault.error.tooShort", params: { n: MIN_VAULT_PASSWORD } };
    if (value !== fields.confirm) return { key: "vault.error.mismatch" };
  }
  if (fields.password === "") return { key: "vault.error.empty" };
  return null;
}

/** "qarnview-backup-YYYY-MM-DD.qnvault" for the day in UTC. */
export function backupFileName(now: Date): string {
  return `qarnview-backup-${now.toISOString().slice(0, 10)}.qnvault`;
}

/** Which extra fields a mode shows; `remember` only while the desktop secret store is usable. */
export function vaultFields(mode: VaultMode, keystoreUsable: boolean): { next: boolean; confirm: boolean; remember: boolean } {
  return {
    next: mode === "change",
    confirm: mode === "create" || mode === "change",
    remember: keystoreUsable && (mode === "create" || mode === "unlock" || mode === "restore"),
  };
}

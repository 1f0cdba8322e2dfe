// Deciding what opening a saved connection needs: the vault opened first,
// a typed secret, or nothing (an SSH password is asked for by its tab, once
// the session wants it). The dialogs are passed in, so the rules run
// without a page.
import type { Connection, VaultStatus } from "./types.js";

export interface OpenRequest {
  connection: Connection;
  secret: string | null;
  remember: boolean;
}

/** The answer of the secret prompt, or null when it was cancelled. */
export type SecretAnswer = { secret: string; remember: boolean } | null;

export interface OpenSteps {
  /** The vault's status as the current payload has it (read again after each dialog). */
  vaultStatus(): VaultStatus;
  hasSavedSecret(connectionId: string): boolean;
  /** Creates or unlocks the vault; false when the user gave up. */
  ensureUnlocked(): Promise<boolean>;
  /** The unlock dialog; its outcome does not matter here. */
  unlock(): Promise<unknown>;
  askSecret(connection: Connection): Promise<SecretAnswer>;
}

/** "user@host:port", the target shown in tab tips and connect lines. */
export function targetText(connection: Connection): string {
  return `${connection.username}@${connection.host}:${connection.port}`;
}

/** Which label the secret prompt shows. */
export function secretLabel(connection: Connection): "secret.passphrase" | "secret.password" {
  return connection.protocol === "ssh" && connection.sshAuth.kind === "key" ? "secret.passphrase" : "secret.password";
}

/** The open request for a connection, or null when the user abandoned the open. */
export async function prepareOpen(connection: Connection, steps: OpenSteps): Promise<OpenRequest | null> {
  const none: OpenRequest = { connection, secret: null, remember: false };
  if (connection.protocol === "serial") return none;
  const vaultKey = connection.protocol === "ssh" && connection.sshAuth.kind === "vaultKey";
  if (vaultKey) {
    if (steps.vaultStatus() !== "unlocked" && !(await steps.ensureUnlocked())) return null;
    return none;
  }
  if (steps.vaultStatus() === "locked") await steps.unlock();
  if (steps.hasSavedSecret(connection.id)) return none;
  // An SSH password is asked for later, once the session has reached the
  // host and trusted its key: the tab asks when the session wants it.
  if (connection.protocol === "ssh" && connection.sshAuth.kind === "password") return none;
  const answer = await steps.askSecret(connection);
  return answer ? { connection, secret: answer.secret, remember: answer.remember } : null;
}

// The vault manager's logic without the page: its lists, the window of a
// confirmed vault password, the key dialog's request and file names.
import type { Connection, KeyInfo, TreePayload } from "./types.js";

/** How long a confirmed vault password lets the manager reveal, copy and export (shorter than the back end's). */
export const AUTH_WINDOW_MS = 110_000;
/** A revealed secret turns back into bullets after this. */
export const REVEAL_MS = 30_000;
/** A copied secret leaves the clipboard after this, when it is still there. */
export const CLIPBOARD_CLEAR_MS = 30_000;
export const HIDDEN_SECRET = "••••••••••";

export type ManagerTab = "secrets" | "keys";
export type SecretKind = "password" | "passphrase";

export interface SecretRow {
  id: string;
  /** Null when no connection has this id any more. */
  connection: Connection | null;
  kind: SecretKind;
}

export interface KeyRow {
  key: KeyInfo;
  /** Names of the connections that log in with this key, in tree order. */
  users: string[];
}

/** A key passphrase for SSH with a key file, else a password. */
export function secretKind(connection: Connection | null): SecretKind {
  return connection?.protocol === "ssh" && connection.sshAuth.kind === "key" ? "passphrase" : "password";
}

/** "user@host:port" of a secret's connection. */
export function secretAddress(connection: Connection): string {
  return `${connection.username}@${connection.host}:${connection.port}`;
}

const normal = (filter: string) => filter.trim().toLowerCase();

/**
 * The secrets tab: rows whose connection's name, host or user contains the
 * filter (rows without a connection always stay), sorted by name with
 * `compare`, the ones without a connection last in payload order.
 */
export function secretRows(payload: TreePayload, filter: string, compare: (a: string, b: string) => number): SecretRow[] {
  const wanted = normal(filter);
  const byId = new Map(payload.connections.map((c) => [c.id, c]));
  const rows = payload.savedSecrets.map((id) => {
    const connection = byId.get(id) ?? null;
    return { id, connection, kind: secretKind(connection) };
  });
  const kept = rows.filter(({ connection: c }) =>
    !c || wanted === "" || [c.name, c.host, c.username].some((text) => text.toLowerCase().includes(wanted)));
  const named = kept.filter((r) => r.connection).sort((a, b) => compare(a.connection!.name, b.connection!.name));
  return [...named, ...kept.filter((r) => !r.connection)];
}

export function keyUsers(payload: TreePayload, keyId: string): string[] {
  return payload.connections
    .filter((c) => c.sshAuth.kind === "vaultKey" && c.sshAuth.keyId === keyId)
    .map((c) => c.name);
}

/** The keys tab: keys whose name, fingerprint or algorithm contains the filter, in payload order. */
export function keyRows(payload: TreePayload, filter: string): KeyRow[] {
  const wanted = normal(filter);
  return payload.vaultKeys
    .filter((k) => wanted === "" || [k.name, k.fingerprint, k.algorithm].some((text) => text.toLowerCase().includes(wanted)))
    .map((key) => ({ key, users: keyUsers(payload, key.id) }));
}

/** The proposed file of an exported key: every run of other characters than [A-Za-z0-9_.-] becomes "_". */
export function exportFileName(keyName: string): string {
  return `${keyName.replace(/[^A-Za-z0-9_.-]+/g, "_")}.pem`;
}

/** A key's default name from its file: the base name without a final ".pem" or ".key". */
export function keyNameFromPath(path: string): string {
  const base = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return base.replace(/\.(pem|key)$/i, "");
}

/** The manager's own window of a confirmed vault password; time comes from the caller. */
export class AuthWindow {
  #end = 0;

  /** Opens the window for AUTH_WINDOW_MS from now. */
  grant(now: number): void {
    this.#end = now + AUTH_WINDOW_MS;
  }

  end(): void {
    this.#end = 0;
  }

  /** True once now is past the end (and before the first confirmation). */
  expired(now: number): boolean {
    return now > this.#end;
  }

  /** Whole seconds left, rounded; 0 when ended. */
  secondsLeft(now: number): number {
    return Math.max(0, Math.round((this.#end - now) / 1000));
  }
}

export type KeySource = "file" | "paste" | "generate";

export interface KeyFields {
  name: string;
  path: string;
  pem: string;
  passphrase: string;
  comment: string;
}

export type KeyRequest =
  | { kind: "generate"; name: string; comment: string }
  | { kind: "import"; name: string; pem: string | null; path: string | null; passphrase: string | null }
  | { kind: "refused"; error: "vm.key.nameRequired" | "vm.key.fileRequired" };

/** What the key dialog's OK sends for the chosen source, or the text key of what is missing. */
export function keyRequest(source: KeySource, fields: KeyFields): KeyRequest {
  const name = fields.name.trim();
  if (name === "") return { kind: "refused", error: "vm.key.nameRequired" };
  if (source === "generate") return { kind: "generate", name, comment: fields.comment.trim() || name };
  const passphrase = fields.passphrase === "" ? null : fields.passphrase;
  if (source === "paste") return { kind: "import", name, pem: fields.pem, path: null, passphrase };
  if (fields.path === "") return { kind: "refused", error: "vm.key.fileRequired" };
  return { kind: "import", name, pem: null, path: fields.path, passphrase };
}

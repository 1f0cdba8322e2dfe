// The connection editor's form as plain values, and the Connection record it
// saves: field checks, tunnels, jump-host candidates and port defaults.
import { DEFAULT_SERIAL } from "./format.js";
import type { Connection, FlowControl, Parity, Protocol, SerialOptions, Tunnel, TreePayload } from "./types.js";

export type AuthChoice = "password" | "vaultKey" | "key";

export interface TunnelFields {
  kind: Tunnel["kind"];
  listenPort: string;
  destHost: string;
  destPort: string;
}

export interface ConnForm {
  protocol: Protocol;
  name: string;
  folderId: string;
  host: string;
  port: string;
  username: string;
  auth: AuthChoice;
  keyId: string;
  keyPath: string;
  rdpWidth: string;
  rdpHeight: string;
  rdpDomain: string;
  serialPort: string;
  serialBaud: string;
  serialDataBits: string;
  serialStopBits: string;
  serialParity: string;
  serialFlow: string;
  jumpHostId: string;
  tunnels: TunnelFields[];
  /** The secret field's text, or null when the field is hidden or disabled. */
  secret: string | null;
  forgetSecret: boolean;
}

export type FormProblem = { key: string; params?: { n: number }; advanced?: boolean };

/** Digits only, 1 to 65535. */
export function validPort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= 1 && value <= 65535 ? value : null;
}

export function collectTunnels(rows: readonly TunnelFields[]): Tunnel[] | FormProblem {
  const out: Tunnel[] = [];
  for (const [index, row] of rows.entries()) {
    const n = index + 1;
    const listenPort = validPort(row.listenPort);
    if (listenPort === null) return { key: "adv.errorPort", params: { n }, advanced: true };
    if (row.kind === "dynamic") {
      out.push({ kind: "dynamic", listenPort, destHost: "", destPort: 0 });
      continue;
    }
    const destPort = validPort(row.destPort);
    if (destPort === null) return { key: "adv.errorPort", params: { n }, advanced: true };
    const destHost = row.destHost.trim();
    if (destHost === "") return { key: "adv.errorDest", params: { n }, advanced: true };
    out.push({ kind: row.kind, listenPort, destHost, destPort });
  }
  return out;
}

const numberOr0 = (text: string) => {
  const value = Number(text.trim());
  return text.trim() !== "" && Number.isFinite(value) ? Math.trunc(value) : 0;
};

/**
 * The record and the secret to save, or the first problem. `edited` is the
 * connection being edited (none when creating or duplicating).
 */
export function buildConnection(
  form: ConnForm,
  edited: Connection | null,
  newId: () => string,
): { connection: Connection; secret: string | null; forgetSecret: boolean } | FormProblem {
  const ssh = form.protocol === "ssh";
  const serial = form.protocol === "serial";
  if (ssh && form.auth === "key" && form.keyPath.trim() === "") return { key: "conn.errorKeyPath" };
  if (ssh && form.auth === "vaultKey" && form.keyId === "") return { key: "conn.errorVaultKey" };
  const tunnels = ssh ? collectTunnels(form.tunnels) : [];
  if (!Array.isArray(tunnels)) return tunnels;
  const sshAuth: Connection["sshAuth"] =
    form.auth === "key" ? { kind: "key", path: form.keyPath.trim() }
    : form.auth === "vaultKey" ? { kind: "vaultKey", keyId: form.keyId }
    : { kind: "password" };
  const serialOptions: SerialOptions = serial
    ? {
        baudRate: numberOr0(form.serialBaud),
        dataBits: numberOr0(form.serialDataBits),
        parity: form.serialParity as Parity,
        stopBits: numberOr0(form.serialStopBits),
        flowControl: form.serialFlow as FlowControl,
      }
    : { ...(edited?.serial ?? DEFAULT_SERIAL) };
  const domain = form.rdpDomain.trim();
  const connection: Connection = {
    id: edited?.id ?? newId(),
    name: form.name.trim(),
    folderId: form.folderId === "" ? null : form.folderId,
    protocol: form.protocol,
    host: serial ? form.serialPort.trim() : form.host.trim(),
    port: serial ? 0 : numberOr0(form.port),
    username: serial ? "" : form.username.trim(),
    sshAuth,
    rdp: { width: numberOr0(form.rdpWidth), height: numberOr0(form.rdpHeight), domain: domain === "" ? null : domain },
    jumpHostId: ssh && form.jumpHostId !== "" ? form.jumpHostId : null,
    tunnels,
    serial: serialOptions,
  };
  const secret = form.secret !== null && form.secret !== "" ? form.secret : null;
  return { connection, secret, forgetSecret: form.forgetSecret };
}

/** The port after a protocol change: a default port follows the protocol, a typed one stays. */
export function portAfterSwitch(port: string, protocol: Protocol): string {
  if (protocol === "serial") return port;
  const trimmed = port.trim();
  if (trimmed === "" || trimmed === "22" || trimmed === "3389" || trimmed === "0") return protocol === "ssh" ? "22" : "3389";
  return port;
}

/** SSH connections that may serve as jump host: none whose chain of jumps (20 steps) meets the edited one. */
export function jumpCandidates(payload: TreePayload, editedId: string | null): Connection[] {
  const byId = new Map(payload.connections.map((c) => [c.id, c]));
  return payload.connections.filter((candidate) => {
    if (candidate.protocol !== "ssh") return false;
    if (editedId === null) return true;
    let at: Connection | undefined = candidate;
    for (let step = 0; at && step <= 20; step += 1) {
      if (at.id === editedId) return false;
      at = at.jumpHostId === null ? undefined : byId.get(at.jumpHostId);
    }
    return true;
  });
}

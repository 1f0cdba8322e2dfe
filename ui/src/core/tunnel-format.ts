// What the tunnel bar shows for the live state of one port forward: the
// state shown by its dot, the short text and the tooltip lines. No DOM here.
import { formatParts, readParts, type Part } from "./errors.js";
import type { Translate } from "./i18n.js";
import type { Tunnel } from "./types.js";

export interface TunnelStatus {
  tunnel: Tunnel;
  state: "starting" | "active" | "failed";
  error: Part[];
  connections: number;
}

export type TunnelLook = TunnelStatus["state"] | "warn";

const LETTER: Record<Tunnel["kind"], string> = { local: "L", remote: "R", dynamic: "D" };

/** An active tunnel that reported an error shows as a warning. */
export function tunnelLook(status: TunnelStatus): TunnelLook {
  return status.state === "active" && status.error.length > 0 ? "warn" : status.state;
}

/** Host and port; a host holding colons (IPv6) goes in square brackets. */
export function destination(host: string, port: number): string {
  return `${host.includes(":") ? `[${host}]` : host}:${port}`;
}

/** The item's pieces: the kind letter, the short text, the count and, for a failed tunnel, its first error. */
export function tunnelItem(status: TunnelStatus): { letter: string; text: string; count: string | null; error: string | null } {
  const t = status.tunnel;
  const dest = destination(t.destHost, t.destPort);
  const text = t.kind === "local" ? `${t.listenPort} → ${dest}` : t.kind === "remote" ? `:${t.listenPort} → ${dest}` : `SOCKS5 :${t.listenPort}`;
  const first = status.error[0];
  return {
    letter: LETTER[t.kind],
    text,
    count: status.connections > 0 ? `×${status.connections}` : null,
    error: status.state === "failed" && first ? formatParts([first]) : null,
  };
}

/** The tooltip: description, state, connections, error. */
export function tunnelTip(status: TunnelStatus, t: Translate): string[] {
  const tunnel = status.tunnel;
  const dest = destination(tunnel.destHost, tunnel.destPort);
  const lines = [tunnel.kind === "dynamic" ? t("tun.dynamic", { listen: tunnel.listenPort }) : t(`tun.${tunnel.kind}`, { listen: tunnel.listenPort, dest })];
  lines.push(t(`tun.state.${status.state}`));
  if (status.connections > 0) lines.push(t("tun.connections", { n: status.connections }));
  if (status.error.length > 0) {
    const error = formatParts(status.error);
    lines.push(status.state === "failed" ? error : t("tun.lastError", { error }));
  }
  return lines;
}

const KINDS = new Set(["local", "remote", "dynamic"]);
const STATES = new Set(["starting", "active", "failed"]);

/** Reads the list of a tunnels frame, leaving out entries that are not tunnel states. */
export function readTunnels(list: readonly unknown[]): TunnelStatus[] {
  const out: TunnelStatus[] = [];
  for (const item of list) {
    const v = item as Record<string, unknown> | null;
    const tunnel = v?.tunnel as Record<string, unknown> | undefined;
    if (!v || !tunnel || !KINDS.has(tunnel.kind as string) || !STATES.has(v.state as string)) continue;
    out.push({
      tunnel: {
        kind: tunnel.kind as Tunnel["kind"],
        listenPort: Number(tunnel.listenPort) || 0,
        destHost: typeof tunnel.destHost === "string" ? tunnel.destHost : "",
        destPort: Number(tunnel.destPort) || 0,
      },
      state: v.state as TunnelStatus["state"],
      error: readParts(v.error),
      connections: Number(v.connections) || 0,
    });
  }
  return out;
}

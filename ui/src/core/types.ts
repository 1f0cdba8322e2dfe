// The records the back end answers with, as the page sees them.

export type Protocol = "ssh" | "rdp" | "serial";
export type Parity = "none" | "odd" | "even";
export type FlowControl = "none" | "software" | "hardware";

export type SshAuth =
  | { kind: "password" }
  | { kind: "key"; path: string }
  | { kind: "vaultKey"; keyId: string };

export interface RdpOptions {
  width: number;
  height: number;
  domain: string | null;
}

export interface SerialOptions {
  baudRate: number;
  dataBits: number;
  parity: Parity;
  stopBits: number;
  flowControl: FlowControl;
}

export interface Tunnel {
  kind: "local" | "remote" | "dynamic";
  listenPort: number;
  destHost: string;
  destPort: number;
}

export interface Connection {
  id: string;
  folderId: string | null;
  name: string;
  protocol: Protocol;
  host: string;
  port: number;
  username: string;
  sshAuth: SshAuth;
  rdp: RdpOptions;
  jumpHostId: string | null;
  tunnels: Tunnel[];
  serial: SerialOptions;
}

export interface Folder {
  id: string;
  parentId: string | null;
  name: string;
}

/** A stored SSH key as the tree payload lists it. */
export interface KeyInfo {
  id: string;
  name: string;
  algorithm: string;
  fingerprint: string;
  publicKey: string;
  encrypted: boolean;
}

export type VaultStatus = "missing" | "locked" | "unlocked";

export interface VaultInfo {
  status: VaultStatus;
  keystoreError: string | null;
}

export interface TreePayload {
  folders: Folder[];
  connections: Connection[];
  savedSecrets: string[];
  vaultKeys: KeyInfo[];
  vault: VaultInfo;
  /** The store's revision when the payload was made; a tree command given it answers with its change. */
  revision?: number;
}

// One method per back-end command. Every failure reaches the views as a
// BackendError.
import { BackendError } from "./core/errors.js";
import { decodeFrame, type SessionEvent } from "./core/frames.js";
import type { TreeReply } from "./core/tree-change.js";
import type { Connection, Folder, TreePayload } from "./core/types.js";
import { Channel, InvokeRejection, invoke, type AnyChannel } from "./shell.js";

export async function invokeCommand<T = unknown>(command: string, args: object = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (err) {
    throw BackendError.from(err instanceof InvokeRejection ? err.value : err);
  }
}

/** A channel whose every message is decoded into one session event. */
export function sessionChannel(handler: (event: SessionEvent) => void): Channel<Uint8Array | number[]> {
  return new Channel<Uint8Array | number[]>((message) => handler(decodeFrame(message)));
}

type Id = string;
type Nothing = null;

export const api = {
  // Tree, sessions and files
  treeList: () => invokeCommand<TreePayload>("tree_list"),
  // `since`: the revision of the page's payload; the answer is then the change alone when it follows that revision.
  saveFolder: (folder: Folder, since?: number) => invokeCommand<TreeReply>("tree_save_folder", { folder, since }),
  saveConnection: (connection: Connection, secret: string | null, forgetSecret: boolean, since?: number) =>
    invokeCommand<TreeReply>("tree_save_connection", { connection, secret, forgetSecret, since }),
  deleteNode: (id: Id, since?: number) => invokeCommand<TreeReply>("tree_delete", { id, since }),
  sshOpen: (connectionId: Id, secret: string | null, remember: boolean, cols: number, rows: number, onEvent: AnyChannel) =>
    invokeCommand<Id>("ssh_open", { connectionId, secret, remember, cols, rows, onEvent }),
  /** The password that a connecting session asked for (its secretWanted frame), and whether the vault keeps it. */
  sshSecret: (sessionId: Id, secret: string, remember: boolean) => invokeCommand<Nothing>("ssh_secret", { sessionId, secret, remember }),
  /** With `bytes`, each character of `data` (U+0000 to U+00FF) is sent as one byte instead of UTF-8. */
  sshWrite: (sessionId: Id, data: string, bytes = false) =>
    invokeCommand<Nothing>("ssh_write", bytes ? { sessionId, data, binary: true } : { sessionId, data }),
  sshResize: (sessionId: Id, cols: number, rows: number) => invokeCommand<Nothing>("ssh_resize", { sessionId, cols, rows }),
  rdpOpen: (
    connectionId: Id,
    secret: string | null,
    remember: boolean,
    width: number,
    height: number,
    onEvent: AnyChannel,
    acceptNewCertificate = false,
  ) => invokeCommand<Id>("rdp_open", { connectionId, secret, remember, width, height, onEvent, acceptNewCertificate }),
  rdpInput: (sessionId: Id, inputs: unknown[]) => invokeCommand<Nothing>("rdp_input", { sessionId, inputs }),
  rdpResize: (sessionId: Id, width: number, height: number) => invokeCommand<Nothing>("rdp_resize", { sessionId, width, height }),
  rdpClipboard: (sessionId: Id, text: string) => invokeCommand<Nothing>("rdp_clipboard", { sessionId, text }),
  localShells: <T = unknown>() => invokeCommand<T[]>("local_shells"),
  localOpen: (shellId: string, cols: number, rows: number, onEvent: AnyChannel) =>
    invokeCommand<Id>("local_open", { shellId, cols, rows, onEvent }),
  /** With `bytes`, as for sshWrite. */
  localWrite: (sessionId: Id, data: string, bytes = false) =>
    invokeCommand<Nothing>("local_write", bytes ? { sessionId, data, binary: true } : { sessionId, data }),
  localResize: (sessionId: Id, cols: number, rows: number) => invokeCommand<Nothing>("local_resize", { sessionId, cols, rows }),
  localClose: (sessionId: Id) => invokeCommand<Nothing>("local_close", { sessionId }),
  serialPorts: <T = unknown>() => invokeCommand<T[]>("serial_ports"),
  serialOpen: (connectionId: Id, onEvent: AnyChannel) => invokeCommand<Id>("serial_open", { connectionId, onEvent }),
  /** With `bytes`, as for sshWrite. */
  serialWrite: (sessionId: Id, data: string, bytes = false) =>
    invokeCommand<Nothing>("serial_write", bytes ? { sessionId, data, binary: true } : { sessionId, data }),
  serialBreak: (sessionId: Id) => invokeCommand<Nothing>("serial_break", { sessionId }),
  serialClose: (sessionId: Id) => invokeCommand<Nothing>("serial_close", { sessionId }),
  closeSession: (sessionId: Id) => invokeCommand<Nothing>("session_close", { sessionId }),
  saveTextFile: (path: string, contents: string) => invokeCommand<Nothing>("save_text_file", { path, contents }),
  sftpList: <T = unknown>(sessionId: Id, path: string) => invokeCommand<T>("sftp_list", { sessionId, path }),
  sftpDownload: (sessionId: Id, remotePaths: string[], localDir: string, onProgress: AnyChannel) =>
    invokeCommand<Nothing>("sftp_download", { sessionId, remotePaths, localDir, onProgress }),
  sftpUpload: (sessionId: Id, localPaths: string[], remoteDir: string, onProgress: AnyChannel) =>
    invokeCommand<Nothing>("sftp_upload", { sessionId, localPaths, remoteDir, onProgress }),
  sftpMkdir: (sessionId: Id, dir: string, name: string) => invokeCommand<Nothing>("sftp_mkdir", { sessionId, dir, name }),
  sftpRename: (sessionId: Id, from: string, to: string) => invokeCommand<Nothing>("sftp_rename", { sessionId, from, to }),
  sftpDelete: (sessionId: Id, path: string, isDir: boolean) => invokeCommand<Nothing>("sftp_delete", { sessionId, path, isDir }),

  // Vault, update check, import, saved commands and session logs
  vaultCreate: (password: string, remember: boolean) => invokeCommand<TreePayload>("vault_create", { password, remember }),
  vaultUnlock: (password: string, remember: boolean) => invokeCommand<TreePayload>("vault_unlock", { password, remember }),
  vaultLock: () => invokeCommand<TreePayload>("vault_lock"),
  vaultExport: (password: string, path: string) => invokeCommand<Nothing>("vault_export", { password, path }),
  vaultImport: (password: string, path: string, remember: boolean) =>
    invokeCommand<TreePayload>("vault_import", { password, path, remember }),
  vaultAuthorize: (password: string) => invokeCommand<Nothing>("vault_authorize", { password }),
  vaultChangePassword: (current: string, next: string) => invokeCommand<Nothing>("vault_change_password", { current, new: next }),
  vaultRevealSecret: (connectionId: Id) => invokeCommand<string>("vault_reveal_secret", { connectionId }),
  vaultSetSecret: (connectionId: Id, secret: string) => invokeCommand<TreePayload>("vault_set_secret", { connectionId, secret }),
  vaultForgetSecret: (connectionId: Id) => invokeCommand<TreePayload>("vault_forget_secret", { connectionId }),
  vaultKeyImport: (name: string, source: { pem?: string | null; path?: string | null }, passphrase: string | null) =>
    invokeCommand<TreePayload>("vault_key_import", { name, pem: source.pem ?? null, path: source.path ?? null, passphrase }),
  vaultKeyGenerate: (name: string, comment: string) => invokeCommand<TreePayload>("vault_key_generate", { name, comment }),
  vaultKeyRename: (keyId: Id, name: string) => invokeCommand<TreePayload>("vault_key_rename", { keyId, name }),
  vaultKeyDelete: (keyId: Id) => invokeCommand<TreePayload>("vault_key_delete", { keyId }),
  vaultKeyExport: (keyId: Id, path: string) => invokeCommand<Nothing>("vault_key_export", { keyId, path }),
  updateCheck: <T = unknown>() => invokeCommand<T>("update_check"),
  importSources: () => invokeCommand<string[]>("import_sources"),
  importPreview: <T = unknown>(source: string, path: string | null) => invokeCommand<T>("import_preview", { source, path }),
  importApply: (items: unknown[], rootName: string | null) => invokeCommand<TreePayload>("import_apply", { items, rootName }),
  snippetList: <T = unknown>() => invokeCommand<T[]>("snippet_list"),
  snippetSave: <T = unknown>(snippet: unknown) => invokeCommand<T[]>("snippet_save", { snippet }),
  snippetDelete: <T = unknown>(id: Id) => invokeCommand<T[]>("snippet_delete", { id }),
  logStart: (key: string, name: string, dir: string | null) => invokeCommand<string>("log_start", { key, name, dir }),
  /** With `flush`, the back end writes the log's file at once (the output has paused). */
  logAppend: (key: string, text: string, flush = false) =>
    invokeCommand<Nothing>("log_append", flush ? { key, text, flush: true } : { key, text }),
  logStop: (key: string) => invokeCommand<Nothing>("log_stop", { key }),
  logOpenFolder: (dir: string | null) => invokeCommand<Nothing>("log_open_folder", { dir }),
};

/** The assistant's commands. */
export const copilotApi = {
  settings: <T = unknown>() => invokeCommand<T>("copilot_settings"),
  saveSettings: <T = unknown>(settings: unknown) => invokeCommand<T>("copilot_save_settings", { settings }),
  setKey: <T = unknown>(provider: string, key: string | null) => invokeCommand<T>("copilot_set_key", { provider, key }),
  test: (settings: unknown, apiKey: string | null) => invokeCommand<string>("copilot_test", { settings, apiKey }),
  regenerateToken: <T = unknown>() => invokeCommand<T>("mcp_regenerate_token"),
  chats: <T = unknown>() => invokeCommand<T[]>("copilot_chats"),
  chat: <T = unknown>(id: Id) => invokeCommand<T>("copilot_chat", { id }),
  deleteChat: (id: Id) => invokeCommand<Nothing>("copilot_delete_chat", { id }),
  send: (chatId: Id | null, text: string, sessionId: Id | null, lang: string, onEvent: AnyChannel) =>
    invokeCommand<Id>("copilot_send", { chatId, text, sessionId, lang, onEvent }),
  stop: (chatId: Id) => invokeCommand<Nothing>("copilot_stop", { chatId }),
  approve: (requestId: string, approved: boolean) => invokeCommand<Nothing>("agent_approve", { requestId, approved }),
};

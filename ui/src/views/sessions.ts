// Opening saved connections in tabs: the tab manager with the session views
// that exist, the secret prompt, and the preparation of each open request.
import { api } from "../api.js";
import { prepareOpen, type OpenRequest } from "../core/open-request.js";
import type { Connection } from "../core/types.js";
import type { MainWindow } from "./main-window.js";
import { SecretDialog } from "./secret-dialog.js";
import type { MultiExecControl, OpenOptions } from "./session-contracts.js";
import { LocalButton } from "./local-button.js";
import { openLocalTab } from "./local-tab.js";
import { openRdpTab } from "./rdp-tab.js";
import { openSerialTab } from "./serial-tab.js";
import { openSshTab } from "./ssh-tab.js";
import { TabManager } from "./tabs.js";
import { warmTerminal } from "./terminal/warm-up.js";
import type { VaultDialog } from "./vault-dialog.js";

export interface Sessions {
  tabs: TabManager;
  secretDialog: SecretDialog;
}

export function mountSessions(window: MainWindow, vaultDialog: VaultDialog, multiExec: MultiExecControl): Sessions {
  const secretDialog = new SecretDialog();
  const tabs = new TabManager({
    changed: (count) => window.setTabCount(count),
    activeChanged: (handle) => window.activeViewChanged(handle),
    multiExec,
    views: {
      ssh: (connection, options, block) => openSshTab(connection, options, block, { multiExec }),
      rdp: (connection, options, block) => openRdpTab(connection, options, block),
      serial: (connection, _options, block) => openSerialTab(connection, block),
    },
    local: (shell, block) => openLocalTab(shell, block),
  });
  new LocalButton((shell) => tabs.openLocal(shell));

  const prepare = (connection: Connection): Promise<OpenRequest | null> =>
    prepareOpen(connection, {
      vaultStatus: () => window.tree.vault.status,
      hasSavedSecret: (id) => window.tree.savedSecrets.includes(id),
      ensureUnlocked: () => vaultDialog.ensureUnlocked(),
      unlock: () => vaultDialog.run("unlock"),
      askSecret: (c) => {
        if (c.protocol === "ssh") warmTerminal();
        return secretDialog.ask(c, () => window.tree.vault.status);
      },
    });

  const openInTab = async (connection: Connection, startedBy: "user" | "assistant"): Promise<void> => {
    if (!tabs.canOpen(connection.protocol)) return;
    const request = await prepare(connection);
    if (!request) return;
    const id = connection.id;
    // The closures below keep the connection, never the request: it holds the typed secret.
    const opened = request.connection;
    const options: OpenOptions = {
      secret: request.secret,
      remember: request.remember,
      onConnected: (remembered) => {
        if (remembered) api.treeList().then(window.applyPayload, () => {});
      },
      onStateChange: () => {},
      relogin: () => prepare(window.tree.connections.find((c) => c.id === id) ?? opened),
      // The session asks once it has reached the host: the prompt names the connection as the tree has it then.
      askSecret: (signal, hop) => {
        const connection = window.tree.connections.find((c) => c.id === id) ?? opened;
        const own = `${connection.username}@${connection.host}:${connection.port}`;
        return secretDialog.ask(connection, () => window.tree.vault.status, signal, hop && hop !== own ? hop : undefined);
      },
      startedBy,
    };
    tabs.open(opened, options);
  };
  window.mount({ openInTab });
  return { tabs, secretDialog };
}

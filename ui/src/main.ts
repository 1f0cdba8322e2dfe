// The page's start sequence.
import { api } from "./api.js";
import { errorText } from "./core/errors.js";
import { onLanguageChange, translator } from "./core/i18n.js";
import { byId, fillIcons, installIcons } from "./dom.js";
import { lazy } from "./lazy.js";
import { startLanguage } from "./language.js";
import { suppressBrowserMenu } from "./menu.js";
import { alertText } from "./shell.js";
import { STATUS_TEXTS } from "./texts/status.js";
import { prepareAbout } from "./views/about.js";
import { MainWindow } from "./views/main-window.js";
import { Splash } from "./views/splash.js";
import { mountTree } from "./views/tree-actions.js";
import { VaultDialog } from "./views/vault-dialog.js";
import { ConnectionEditor } from "./views/connection-editor.js";
import { importMenu } from "./views/import-dialog.js";
import { VaultManager } from "./views/vault-manager.js";
import { startUpdateNotice } from "./views/update-notice.js";
import { showMenuBelow } from "./menu.js";
import { defaultFolderOf } from "./core/tree-rows.js";
import { createMultiExec, MultiExecButton } from "./views/multiexec-view.js";
import { SnippetsPanel } from "./views/snippets-panel.js";
import { createFilesPanel } from "./views/files-panel.js";
import { mountSessions } from "./views/sessions.js";
import { createCopilotPanel } from "./views/copilot-panel.js";

const ts = translator(STATUS_TEXTS);

/** Start-up times in ms since navigation start, for the start-up benchmark. */
export const timings: { scriptStart: number; treeShown: number | null } = { scriptStart: 0, treeShown: null };
(globalThis as { __qarnTimings?: typeof timings }).__qarnTimings = timings;

async function start(): Promise<void> {
  // 1. Icons, start time, first splash line.
  installIcons();
  fillIcons();
  timings.scriptStart = performance.now();
  startLanguage();
  const splash = new Splash(timings.scriptStart);
  splash.status("splash.starting");

  // 2. The window and the views that plug into it. The dialogs that only
  // some users open are built on their first use.
  suppressBrowserMenu();
  const window = new MainWindow();
  const multiExec = createMultiExec();
  window.mount({ snippetsPanel: new SnippetsPanel(multiExec) });
  window.sidebar.enableTab("snippets");
  window.mount({ filesPanel: createFilesPanel(() => window.sidebar.offerFiles()) });
  window.sidebar.enableTab("files");
  new MultiExecButton(multiExec);
  window.mount({ copilot: createCopilotPanel({ openConnection: (id) => window.openConnection(id, "assistant") }) });
  const treeViews = mountTree(window);
  const editor = lazy(() => new ConnectionEditor({
    tree: () => window.tree, applyPayload: window.applyPayload, expand: (id) => treeViews.tree.expand(id), select: (id) => treeViews.tree.select(id),
    manageKeys: () => void vaultManager.get().open("keys"),
  }));
  treeViews.hooks.editConnection = (mode, connection, folderId) => editor.get().open(mode, connection, folderId);
  window.mount({ connectionEditor: { refreshCredentials: (payload) => editor.ifBuilt()?.refreshCredentials(payload) } });
  const importItems = importMenu({ getTree: () => window.tree, setTree: window.applyPayload, expand: (id) => treeViews.tree.expand(id) });
  treeViews.hooks.importMenu = importItems;
  window.setActions({ importMenu: (anchor) => showMenuBelow(anchor, importItems()) });
  window.setActions({
    newConnection: () => editor.get().open("new", null, defaultFolderOf(treeViews.tree.selection())),
    duplicate: (connection) => editor.get().open("duplicate", connection, connection.folderId),
  });
  const vaultDialog = new VaultDialog(() => window.tree, window.applyPayload);
  window.mount({ vaultDialog });
  const vaultManager = lazy(() => new VaultManager({ tree: () => window.tree, applyPayload: window.applyPayload, vaultDialog }));
  window.mount({ vaultManager: { refresh: (payload) => vaultManager.ifBuilt()?.refresh(payload) } });
  byId("vault-open").addEventListener("click", () => void vaultManager.get().open());
  mountSessions(window, vaultDialog, multiExec);
  window.setActions({ connect: (connection) => window.connect(connection.id) });

  // 3. The About dialog.
  prepareAbout();
  startUpdateNotice();

  // 4. Texts, the language handler, the stored sidebar width.
  window.renderLanguage();
  onLanguageChange(() => {
    window.renderLanguage();
    splash.render();
  });
  window.sidebar.applyStoredWidth();
  window.setTabCount(0);

  // 5. The first tree.
  splash.status("splash.loading");
  try {
    const payload = await api.treeList();
    window.applyPayload(payload);
    timings.treeShown = performance.now();
    await splash.hide();
    if (payload.vault.status === "locked") await window.unlockVault();
  } catch (err) {
    await splash.hide();
    alertText(ts("error.load", { error: errorText(err) }));
  }
}

void start();

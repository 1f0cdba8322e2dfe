// Wires the connection tree and the folder dialog into the main window: the
// node menu, delete with confirmation, moves by drag and drop, forgetting a
// saved secret, and the toolbar actions that belong to the tree.
import { api } from "../api.js";
import { errorText } from "../core/errors.js";
import { translator } from "../core/i18n.js";
import { defaultFolderOf, moveCommand, type TreeNode } from "../core/tree-rows.js";
import type { Connection } from "../core/types.js";
import { showContextMenu, type MenuEntry } from "../menu.js";
import { alertText, confirmText } from "../shell.js";
import { TREE_TEXTS } from "../texts/tree.js";
import { ConnectionTree } from "./connection-tree.js";
import { FolderDialog } from "./folder-dialog.js";
import type { MainWindow } from "./main-window.js";

const t = translator(TREE_TEXTS);

/** What other views add to the tree's menus; an entry without its hook is left out. */
export interface TreeHooks {
  /** Opens the connection editor: a new connection in a folder, an existing one, or a copy. */
  editConnection?: (mode: "new" | "edit" | "duplicate", connection: Connection | null, folderId: string | null) => void;
  importMenu?: () => MenuEntry[];
}

export interface TreeViews {
  tree: ConnectionTree;
  folderDialog: FolderDialog;
  hooks: TreeHooks;
}

export function mountTree(window: MainWindow): TreeViews {
  const hooks: TreeHooks = {};
  const apply = window.applyPayload;
  const fail = (key: string | null) => (err: unknown) =>
    alertText(key ? t(key, { error: errorText(err) }) : errorText(err));

  const remove = async (node: TreeNode) => {
    const question = node.kind === "folder"
      ? t("confirm.deleteFolder", { name: node.folder.name })
      : t("confirm.deleteConn", { name: node.connection.name });
    if (!(await confirmText(question))) return;
    const id = node.kind === "folder" ? node.folder.id : node.connection.id;
    await api.deleteNode(id, window.revision).then(apply, fail("error.delete"));
  };
  const edit = (node: TreeNode) => {
    if (node.kind === "folder") folderDialog.open(node.folder);
    else hooks.editConnection?.("edit", node.connection, node.connection.folderId);
  };
  const newItems = (): MenuEntry[] => {
    const folderId = defaultFolderOf(tree.selection());
    const items: MenuEntry[] = [];
    if (hooks.editConnection) {
      items.push({ label: t("menu.newConnHere"), icon: "plus", action: () => hooks.editConnection?.("new", null, folderId) });
    }
    items.push({ label: t("menu.newFolderHere"), icon: "folder-plus", action: () => folderDialog.open(null, folderId) });
    return items;
  };
  const menuFor = (node: TreeNode | null): MenuEntry[] => {
    if (!node) return [...newItems(), ...(hooks.importMenu ? ["separator" as const, ...hooks.importMenu()] : [])];
    if (node.kind === "folder") {
      return [
        ...newItems(),
        "separator",
        { label: t("menu.renameMove"), icon: "rename", shortcut: "F2", action: () => folderDialog.open(node.folder) },
        { label: t("menu.deleteFolder"), icon: "delete", shortcut: "Del", danger: true, action: () => void remove(node) },
      ];
    }
    const c = node.connection;
    const entries: MenuEntry[] = [];
    if (window.canOpen()) entries.push({ label: t("menu.connect"), icon: "play", shortcut: "Enter", action: () => window.connect(c.id) }, "separator");
    if (hooks.editConnection) {
      entries.push(
        { label: t("menu.edit"), icon: "rename", shortcut: "F2", action: () => hooks.editConnection?.("edit", c, c.folderId) },
        { label: t("menu.duplicate"), icon: "copy", action: () => hooks.editConnection?.("duplicate", c, c.folderId) },
      );
    }
    if (window.tree.savedSecrets.includes(c.id)) {
      entries.push({ label: t("menu.forgetSecret"), icon: "key", action: () => void api.saveConnection(c, null, true, window.revision).then(apply, fail(null)) });
    }
    if (entries.length > 0 && entries.at(-1) !== "separator") entries.push("separator");
    entries.push(...newItems(), "separator");
    entries.push({ label: t("menu.delete"), icon: "delete", shortcut: "Del", danger: true, action: () => void remove(node) });
    return entries;
  };

  const tree = new ConnectionTree({
    selectionChanged: (node) => window.selectionChanged(node),
    open: (connection) => window.connect(connection.id),
    edit,
    remove: (node) => void remove(node),
    contextMenu: (node, x, y) => showContextMenu(x, y, menuFor(node)),
    move: (kind, id, target) => {
      const move = moveCommand(window.tree, kind, id, target);
      if (!move) return;
      const saving = move.command === "tree_save_connection"
        ? api.saveConnection(move.connection, null, false, window.revision)
        : api.saveFolder(move.folder, window.revision);
      saving.then(apply, fail("error.move"));
    },
  });
  const folderDialog = new FolderDialog({ tree: () => window.tree, applyPayload: apply, expand: (id) => tree.expand(id), select: (id) => tree.select(id) });
  window.mount({ tree });
  window.setActions({
    newFolder: () => folderDialog.open(null, defaultFolderOf(tree.selection())),
    edit,
    remove: (node) => void remove(node),
  });
  return { tree, folderDialog, hooks };
}

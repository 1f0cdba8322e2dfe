// Status bar, tree menu and connection dialog. The tree and dialog views add
// their keys (menu, confirm, keys, conn, secret, "folder.root") here.
import { tableOf, type TextRow } from "./table.js";

const ROWS: readonly TextRow[] = [
  ["splash.starting", "Starting…", "Iniciando…", "Iniciando…", "正在启动…"],
  ["splash.loading", "Loading connections…", "Cargando conexiones…", "Carregando conexões…", "正在加载连接…"],
  ["splash.ready", "Ready", "Listo", "Pronto", "就绪"],
  ["status.connections",
    "{n} connection|{n} connections",
    "{n} conexión|{n} conexiones",
    "{n} conexão|{n} conexões",
    "{n} 个连接"],
  ["status.folders",
    "{n} folder|{n} folders",
    "{n} carpeta|{n} carpetas",
    "{n} pasta|{n} pastas",
    "{n} 个文件夹"],
  ["status.sessions",
    "{n} open session|{n} open sessions",
    "{n} sesión abierta|{n} sesiones abiertas",
    "{n} sessão aberta|{n} sessões abertas",
    "{n} 个已打开的会话"],
  ["error.load",
    "Failed to load connections: {error}",
    "No se pudieron cargar las conexiones: {error}",
    "Não foi possível carregar as conexões: {error}",
    "加载连接失败：{error}"],
  ["error.open",
    "Couldn't open the connection: {error}",
    "No se pudo abrir la conexión: {error}",
    "Não foi possível abrir a conexão: {error}",
    "无法打开连接：{error}"],
];

export const STATUS_TEXTS = tableOf(ROWS);

// The terminal view, its find bar and the session log of terminal tabs.
import { tableOf, type TextRow } from "./table.js";

const ROWS: readonly TextRow[] = [
  ["term.copy", "Copy", "Copiar", "Copiar", "复制"],
  ["term.paste", "Paste", "Pegar", "Colar", "粘贴"],
  ["term.selectAll", "Select all", "Seleccionar todo", "Selecionar tudo", "全选"],
  ["term.saveOutput", "Save output as file…", "Guardar la salida en un archivo…", "Salvar a saída em arquivo…", "将输出保存为文件…"],
  ["term.clear", "Clear scrollback", "Borrar el historial de desplazamiento", "Limpar o histórico de rolagem", "清除回滚缓冲区"],
  ["term.textFiles", "Text", "Texto", "Texto", "文本"],
  ["term.highlight", "Highlight keywords (errors, warnings, IPs)", "Resaltar palabras clave (errores, avisos, IP)", "Destacar palavras-chave (erros, avisos, IPs)", "高亮关键字（错误、警告、IP）"],
  ["term.reconnectHint", "Press Enter to reconnect.", "Pulsa Intro para volver a conectar.", "Pressione Enter para reconectar.", "按 Enter 重新连接。"],
  ["term.closed", "[session closed]", "[sesión cerrada]", "[sessão encerrada]", "[会话已关闭]"],
  ["term.closedError", "[session closed: {error}]", "[sesión cerrada: {error}]", "[sessão encerrada: {error}]", "[会话已关闭：{error}]"],
  ["term.toTabs", "Move the focus to the tabs", "Llevar el foco a las pestañas", "Levar o foco para as abas", "将焦点移到标签栏"],
  ["find.menu", "Find in terminal…", "Buscar en el terminal…", "Localizar no terminal…", "在终端中查找…"],
  ["find.placeholder", "Find in terminal", "Buscar en el terminal", "Localizar no terminal", "在终端中查找"],
  ["find.prev", "Previous (Shift+Enter)", "Anterior (Mayús+Intro)", "Anterior (Shift+Enter)", "上一个（Shift+Enter）"],
  ["find.next", "Next (Enter)", "Siguiente (Intro)", "Próximo (Enter)", "下一个（Enter）"],
  ["find.matchCase", "Match case", "Distinguir mayúsculas y minúsculas", "Diferenciar maiúsculas e minúsculas", "区分大小写"],
  ["find.close", "Close (Esc)", "Cerrar (Esc)", "Fechar (Esc)", "关闭（Esc）"],
  ["find.none", "No results", "Sin resultados", "Nenhum resultado", "无结果"],
  ["find.count", "{index} of {total}", "{index} de {total}", "{index} de {total}", "第 {index} 个，共 {total} 个"],
  ["find.many", "More than {total}", "Más de {total}", "Mais de {total}", "超过 {total} 个"],
  ["log.menu", "Log this session to a file", "Registrar esta sesión en un archivo", "Registrar esta sessão em um arquivo", "将此会话记录到文件"],
  ["log.chooseFolder", "Choose the logs folder…", "Elegir la carpeta de registros…", "Escolher a pasta de logs…", "选择日志文件夹…"],
  ["log.resetFolder", "Use the default logs folder", "Usar la carpeta de registros predeterminada", "Usar a pasta de logs padrão", "使用默认日志文件夹"],
  ["log.openFolder", "Open the logs folder", "Abrir la carpeta de registros", "Abrir a pasta de logs", "打开日志文件夹"],
  ["log.pickTitle", "Logs folder", "Carpeta de registros", "Pasta de logs", "日志文件夹"],
  ["log.started", "[logging to {path}]", "[registrando en {path}]", "[registrando em {path}]", "[正在记录到 {path}]"],
  ["log.stopped", "[session log turned off]", "[registro de la sesión desactivado]", "[log da sessão desativado]", "[会话日志已关闭]"],
  ["log.failed", "[couldn't write the log: {error}]", "[no se pudo escribir el registro: {error}]", "[não foi possível gravar o log: {error}]", "[无法写入日志：{error}]"],
  ["log.openFailed", "Couldn't open the logs folder: {error}", "No se pudo abrir la carpeta de registros: {error}", "Não foi possível abrir a pasta de logs: {error}", "无法打开日志文件夹：{error}"],
];

export const TERM_TEXTS = tableOf(ROWS);

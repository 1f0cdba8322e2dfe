// The update notice in the status bar and the update button of the About dialog.
import { tableOf, type TextRow } from "./table.js";

const ROWS: readonly TextRow[] = [
  ["update.check", "Check for updates", "Buscar actualizaciones", "Verificar atualizações", "检查更新"],
  ["update.checking", "Checking…", "Buscando…", "Verificando…", "正在检查…"],
  ["update.upToDate", "You are on the latest version.", "Tienes la última versión.", "Você está na versão mais recente.", "已是最新版本。"],
  ["update.available",
    "Version {version} is available. Download the new installer from the site.",
    "La versión {version} está disponible. Descarga el nuevo instalador desde el sitio.",
    "A versão {version} está disponível. Baixe o novo instalador no site.",
    "版本 {version} 已发布。请从网站下载新的安装程序。"],
  ["update.download", "Open the download page", "Abrir la página de descargas", "Abrir a página de download", "打开下载页面"],
  ["update.notice", "Qarnview {version} available", "Qarnview {version} disponible", "Qarnview {version} disponível", "Qarnview {version} 可用"],
  ["update.noticeHint", "Opens the site's download page", "Abre la página de descargas del sitio", "Abre a página de download do site", "打开网站的下载页面"],
  ["update.dismiss",
    "Don't remind me about this version",
    "No volver a avisar de esta versión",
    "Não me lembrar desta versão",
    "不再提醒此版本"],
  ["update.error", "Couldn't check for updates: {error}", "No se pudieron buscar actualizaciones: {error}", "Não foi possível verificar atualizações: {error}", "无法检查更新：{error}"],
  ["update.unreadable",
    "Couldn't check for updates: the answer could not be read.",
    "No se pudieron buscar actualizaciones: no se pudo leer la respuesta.",
    "Não foi possível verificar atualizações: não foi possível ler a resposta.",
    "无法检查更新：无法读取返回的结果。"],
  ["update.openError", "Couldn't open the browser: {error}", "No se pudo abrir el navegador: {error}", "Não foi possível abrir o navegador: {error}", "无法打开浏览器：{error}"],
];

export const UPDATE_TEXTS = tableOf(ROWS);

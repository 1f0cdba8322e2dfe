// The local terminal button with its shell menu, the local shell tab and
// the serial tab.
import { tableOf, type TextRow } from "./table.js";

const ROWS: readonly TextRow[] = [
  ["toolbar.local", "Local terminal", "Terminal local", "Terminal local", "本地终端"],
  ["toolbar.localTip",
    "Open a terminal on this computer (default shell)",
    "Abrir un terminal en este equipo (shell predeterminado)",
    "Abrir um terminal neste computador (shell padrão)",
    "在本机打开终端（默认 shell）"],
  ["toolbar.localMenuTip",
    "Choose the shell of the local terminal",
    "Elegir el shell del terminal local",
    "Escolher o shell do terminal local",
    "选择本地终端的 shell"],
  ["local.defaultShell", "Default", "Predeterminado", "Padrão", "默认"],
  ["local.openFailed",
    "Could not open the local terminal: {error}",
    "No se pudo abrir el terminal local: {error}",
    "Não foi possível abrir o terminal local: {error}",
    "无法打开本地终端：{error}"],
  ["local.reopenHint",
    "Press Enter to start the terminal again.",
    "Pulsa Intro para iniciar el terminal de nuevo.",
    "Pressione Enter para iniciar o terminal novamente.",
    "按 Enter 重新启动终端。"],
  ["serial.opening", "Opening {port} ({settings})…", "Abriendo {port} ({settings})…", "Abrindo {port} ({settings})…", "正在打开 {port}（{settings}）…"],
  ["serial.opened",
    "Connected to {port}. Press Enter if nothing shows up.",
    "Conectado a {port}. Pulsa Intro si no aparece nada.",
    "Conectado a {port}. Pressione Enter se nada aparecer.",
    "已连接到 {port}。如果没有显示内容，请按 Enter。"],
  ["serial.closed", "Serial port closed.", "Puerto serie cerrado.", "Porta serial fechada.", "串口已关闭。"],
  ["serial.reconnect", "Reconnect", "Volver a conectar", "Reconectar", "重新连接"],
  ["serial.break", "Send BREAK", "Enviar BREAK", "Enviar BREAK", "发送 BREAK"],
];

export const LOCAL_TEXTS = tableOf(ROWS);

// The remote desktop tab: its toolbar and status texts.
import { tableOf, type TextRow } from "./table.js";

const ROWS: readonly TextRow[] = [
  ["rdp.cadTip", "Send Ctrl+Alt+Del to the server", "Enviar Ctrl+Alt+Supr al servidor", "Enviar Ctrl+Alt+Del ao servidor", "向服务器发送 Ctrl+Alt+Del"],
  ["rdp.toTabsTip",
    "Release the keyboard and move the focus to the tabs ({keys})",
    "Soltar el teclado y llevar el foco a las pestañas ({keys})",
    "Liberar o teclado e levar o foco para as abas ({keys})",
    "释放键盘并将焦点移到标签栏（{keys}）"],
  ["rdp.statsTip",
    "Spike metrics: frames painted and data received per second",
    "Métricas de prueba: fotogramas pintados y datos recibidos por segundo",
    "Métricas de teste: quadros desenhados e dados recebidos por segundo",
    "测试指标：每秒绘制的帧数与接收的数据量"],
  ["rdp.connecting", "Connecting to {target}…", "Conectando con {target}…", "Conectando a {target}…", "正在连接 {target}…"],
  ["rdp.connected", "Connected", "Conectado", "Conectado", "已连接"],
  ["rdp.connectFailed", "Connection failed: {error}", "Error de conexión: {error}", "Falha na conexão: {error}", "连接失败：{error}"],
  ["rdp.connectFailedVault",
    "Connection failed: {error} (vault password; edit the connection to update it)",
    "Error de conexión: {error} (contraseña de la bóveda; edita la conexión para actualizarla)",
    "Falha na conexão: {error} (senha do cofre; edite a conexão para atualizá-la)",
    "连接失败：{error}（保管库中的密码；请编辑连接以更新）"],
  ["rdp.closed", "Session closed", "Sesión cerrada", "Sessão encerrada", "会话已关闭"],
  ["rdp.closedError", "Closed: {error}", "Cerrada: {error}", "Encerrada: {error}", "已关闭：{error}"],
  ["rdp.acceptCert",
    "Accept the new certificate and connect",
    "Aceptar el nuevo certificado y conectar",
    "Aceitar o novo certificado e conectar",
    "接受新证书并连接"],
];

export const RDP_TEXTS = tableOf(ROWS);

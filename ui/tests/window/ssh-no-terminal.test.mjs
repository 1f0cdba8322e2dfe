// An SSH tab whose server refuses the terminal (OpenSSH with PermitTTY no):
// the notice, then the tab as a line-mode terminal: what is typed is
// echoed and edited here and runs when Enter is pressed, and the shell's
// output (bare line feeds on pipes) starts each line at the left edge.
import { after, before, describe, test } from "node:test";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { buildDir, dataFolder, dialogScript, start, terminalRows, typeInTerminal, until } from "./app.mjs";

const ID = "42222222-2222-4222-8222-222222222222";
const KEY = { enter: "\uE007", backspace: "\uE003" };
const SLOW = 30000;
const NOTICE = "The server gave no terminal: lines are sent when Enter is pressed";

describe("SSH tab without a terminal", () => {
  let sshd;
  let app;
  before(async () => {
    sshd = await startSshd(buildDir, { config: ["PermitTTY no"] });
  });
  after(async () => {
    await app?.win.close();
    await sshd?.stop();
  });

  const js = (body, ...args) => app.js(body, ...args);
  const rows = async () => (await terminalRows(app)).map((row) => row.trimEnd());

  test("the notice, then lines echoed, edited and run on Enter", async () => {
    const tree = {
      folders: [],
      connections: [{ id: ID, folderId: null, name: "no-pty", protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" } }],
    };
    app = await start({ XDG_DATA_HOME: dataFolder(tree), QARN_TEST_DIALOGS: dialogScript().file });
    await app.wd.click(await app.wd.find("#tree .node-name"));
    await app.wd.click(await app.wd.find("#btn-connect"));
    await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}${KEY.enter}`);
    await until("the notice", async () => (await rows()).includes(NOTICE), SLOW);

    // A typo taken back with Backspace before Enter; nothing reaches the shell before it.
    await typeInTerminal(app, `echo one-$((6*7)); echo twoX${KEY.backspace}`);
    await until("the local echo", async () => (await rows()).includes("echo one-$((6*7)); echo two"));
    await typeInTerminal(app, KEY.enter);
    await until("the output", async () => {
      const now = await rows();
      const at = now.indexOf("one-42");
      return at > 0 && now[at + 1] === "two" && now[at - 1] === "echo one-$((6*7)); echo two";
    }, SLOW);
    // A second line runs as well: the shell got LF, not CR.
    await typeInTerminal(app, `pwd${KEY.enter}`);
    await until("the second command", async () => (await rows()).includes(`/home/${sshd.user}`), SLOW);
  });
});

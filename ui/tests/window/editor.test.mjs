// The connection editor against the real back end: a new SSH connection with
// a jump host and a tunnel, editing it, duplicating it, a serial connection.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { buildDir, command, dataFolder, dialogScript, start, storedTree, until } from "./app.mjs";

const OPS = "11111111-1111-4111-8111-111111111111";
const JUMP = "31111111-1111-4111-8111-111111111111";
const TREE = {
  folders: [{ id: OPS, parentId: null, name: "Ops" }],
  connections: [{ id: JUMP, folderId: null, name: "bastion", protocol: "ssh", host: "10.0.0.2", port: 22, username: "ops" }],
};

describe("connection editor", () => {
  const data = dataFolder(TREE);
  let app;
  before(async () => {
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogScript().file });
  });
  after(async () => app?.win.close());

  const open = () => app.js("return document.getElementById('conn-dialog').open");
  // Fields are filled and the form submitted by script: the tall dialog scrolls, which the driver's pointer does not follow.
  const type = (name, value) => app.js(`const f = [...document.querySelectorAll('#conn-form [name="' + arguments[0] + '"]')].at(-1);
    f.value = arguments[1]; f.dispatchEvent(new Event('input', { bubbles: true }));`, name, value);
  const pick = (name, value) => app.js(`const s = document.querySelector('#conn-form [name="' + arguments[0] + '"]'); s.value = arguments[1]; s.dispatchEvent(new Event('change', { bubbles: true }))`, name, value);
  const radio = async (name, value) => app.wd.click(await app.wd.find(`#conn-form input[name="${name}"][value="${value}"] + span`));
  const save = () => app.js("document.getElementById('conn-save').click()");
  const stored = (name) => storedTree(data).connections.filter((c) => c.name === name);

  test("a new SSH connection with a jump host and a tunnel", async () => {
    await app.wd.click(await app.wd.find(`#tree .node[data-id="${OPS}"]`));
    await app.wd.click(await app.wd.find("#btn-new-conn"));
    await until("the editor", open);
    assert.equal(await app.js("return document.querySelector('#conn-dialog .dialog-title').textContent"), "New connection");
    assert.equal(await app.js("return document.querySelector('#conn-form [name=folderId]').value"), OPS, "inside the selected folder");
    assert.equal(await app.js("return document.querySelector('#conn-form [name=secret]').disabled"), true, "no vault, no secret");
    assert.equal(await app.js("return document.getElementById('vault-note').textContent"), "Create the vault (toolbar) to save passwords.");
    await type("name", "web-01");
    await type("host", "10.0.0.11");
    await type("username", "deploy");
    await radio("protocol", "rdp");
    assert.equal(await app.js("return document.querySelector('#conn-form [name=port]').value"), "3389");
    await radio("protocol", "ssh");
    assert.equal(await app.js("return document.querySelector('#conn-form [name=port]').value"), "22");
    // The jump list holds the candidates once the section is open.
    await app.js("document.getElementById('conn-advanced').open = true");
    const jumps = () => app.js("return [...document.querySelectorAll('#conn-form [name=jumpHostId] option')].map((o) => o.textContent)");
    await until("the jump list", async () => (await jumps()).length > 1);
    assert.deepEqual(await jumps(), ["None (direct connection)", "bastion · ops@10.0.0.2"]);
    await pick("jumpHostId", JUMP);
    assert.match(await app.js("return document.getElementById('conn-jump-note').textContent"), /“bastion” has no password saved in the vault/);
    await app.js("document.getElementById('conn-tunnel-add').click()");
    await type("tunnelListen", "0");
    await type("tunnelDestHost", "db.internal");
    await type("tunnelDestPort", "5432");
    // Each tunnel field keeps a caption once filled, and the captions follow the kind.
    const captions = () => app.js("return [...document.querySelectorAll('#conn-tunnels .tunnel-row:last-child .tunnel-cell:not([hidden])')].map((c) => [c.querySelector('.tunnel-caption').textContent, c.querySelector('.field').name])");
    assert.deepEqual(await captions(), [["Type", "tunnelKind"], ["Local port", "tunnelListen"], ["Destination (seen from the server)", "tunnelDestHost"], ["Port", "tunnelDestPort"]]);
    await app.js("document.getElementById('conn-tunnel-add').click()");
    await app.js("const k = [...document.querySelectorAll('#conn-form [name=tunnelKind]')].at(-1); k.value = 'remote'; k.dispatchEvent(new Event('change', { bubbles: true }))");
    assert.deepEqual((await captions()).map(([caption]) => caption), ["Type", "Server port", "Destination (seen from this PC)", "Port"]);
    await app.js("const k = [...document.querySelectorAll('#conn-form [name=tunnelKind]')].at(-1); k.value = 'dynamic'; k.dispatchEvent(new Event('change', { bubbles: true }))");
    assert.deepEqual((await captions()).map(([caption]) => caption), ["Type", "Local port"]);
    await app.js("[...document.querySelectorAll('#conn-tunnels .tunnel-remove')].at(-1).click()");
    await save();
    assert.equal(await app.js("return document.getElementById('conn-error').textContent"), "Tunnel 1: enter a port from 1 to 65535.");
    await type("tunnelListen", "05432");

    // At 1366 × 768 the fields scroll, the buttons stay in view and take a real click.
    await app.wd.setWindowRect({ width: 1366, height: 768 });
    await until("a 1366 × 768 page", () => app.js("return innerWidth === 1366 && innerHeight <= 768"));
    await app.js("document.getElementById('conn-tunnel-add').scrollIntoView({ block: 'nearest' })");
    const saveButton = await app.js(`const b = document.getElementById('conn-save').getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      const body = document.querySelector('#conn-dialog .dialog-body');
      return { inside: b.top >= 0 && b.bottom <= innerHeight, reached: hit?.id === 'conn-save', scrolls: body.scrollHeight > body.clientHeight }`);
    assert.deepEqual(saveButton, { inside: true, reached: true, scrolls: true });
    await app.wd.evaluate("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    await app.wd.screenshot(join(buildDir, "window-connection-editor.png"));
    await app.wd.click(await app.wd.find("#conn-save"));
    await until("the editor to close", async () => !(await open()));
    const [saved] = stored("web-01");
    assert.equal(saved.folderId, OPS);
    assert.equal(saved.jumpHostId, JUMP);
    assert.deepEqual(saved.tunnels, [{ kind: "local", listenPort: 5432, destHost: "db.internal", destPort: 5432 }]);
  });

  test("editing twice through the toolbar keeps both edits; duplicating copies the current record once", async () => {
    const [saved] = stored("web-01");
    const field = (name) => app.js("return document.querySelector('#conn-form [name=\"' + arguments[0] + '\"]').value", name);
    await app.wd.click(await app.wd.find(`#tree .node[data-id="${saved.id}"]`));
    await app.wd.click(await app.wd.find("#btn-edit"));
    await until("the editor", open);
    assert.equal(await app.js("return document.getElementById('conn-advanced').open"), true, "open for a jump host");
    assert.equal(await app.js("return document.querySelectorAll('#conn-tunnels .tunnel-row').length"), 1);
    await type("port", "2222");
    await save();
    await until("the editor to close", async () => !(await open()));
    assert.equal(stored("web-01")[0].port, 2222);
    assert.equal(stored("web-01")[0].id, saved.id);

    // The selection stays on the same row: the second edit opens the record as saved.
    await app.wd.click(await app.wd.find("#btn-edit"));
    await until("the editor", open);
    assert.equal(await field("port"), "2222");
    await type("username", "release");
    await save();
    await until("the editor to close", async () => !(await open()));
    const edited = stored("web-01")[0];
    assert.deepEqual([edited.id, edited.port, edited.username], [saved.id, 2222, "release"]);

    await app.wd.click(await app.wd.find("#btn-duplicate"));
    await until("the editor", open);
    assert.equal(await field("name"), "web-01 (copy)");
    // A double click and Enter while the first save runs store one copy.
    await app.js("document.getElementById('conn-save').click(); document.getElementById('conn-save').click(); document.getElementById('conn-form').requestSubmit();");
    await until("the editor to close", async () => !(await open()));
    const copies = stored("web-01 (copy)");
    assert.equal(copies.length, 1);
    assert.notEqual(copies[0].id, saved.id);
    const values = (c) => Object.fromEntries(Object.entries(c).filter(([key]) => key !== "id" && key !== "name"));
    assert.deepEqual(values(copies[0]), values(stored("web-01")[0]), "the copy holds the current values, port 2222 included");
    assert.equal(await app.js("return document.querySelector('#tree .node.selected .node-name').textContent"), "web-01 (copy)", "the copy is selected");
  });

  test("a retry after a failed vault step saves the same record; the password leaves the page", async () => {
    await app.wd.click(await app.wd.find("#vault-create"));
    await until("the vault dialog", () => app.js("return document.getElementById('vault-dialog').open"));
    await app.wd.sendKeys(await app.wd.find("#vault-password"), "correct horse battery");
    await app.wd.sendKeys(await app.wd.find("#vault-confirm"), "correct horse battery");
    await app.wd.click(await app.wd.find("#vault-ok"));
    await until("the vault", () => app.js("return document.getElementById('vault-state').dataset.status === 'unlocked'"));

    await app.wd.click(await app.wd.find("#btn-new-conn"));
    await until("the editor", open);
    await type("name", "retry-01");
    await type("host", "10.0.0.21");
    await type("username", "ops");
    await type("secret", "pa55word");
    // The vault locks behind the page's back: the record is stored, keeping the password fails.
    assert.match(await command(app, "vault_lock"), /^1/);
    await save();
    await until("the failure", async () => (await app.js("return document.getElementById('conn-error').textContent")) !== "");
    assert.equal(await open(), true);
    assert.equal(stored("retry-01").length, 1);
    await until("the locked vault in the editor", () => app.js("return document.querySelector('#conn-form [name=secret]').disabled"));
    await save();
    await until("the editor to close", async () => !(await open()));
    assert.equal(stored("retry-01").length, 1, "the retry saved the same record");

    // A password typed and cancelled does not stay in the hidden form.
    await app.wd.click(await app.wd.find("#btn-new-conn"));
    await until("the editor", open);
    await type("secret", "typed-then-cancelled");
    await app.js("document.querySelector('#conn-dialog [data-close]').click()");
    await until("the editor to close", async () => !(await open()));
    assert.equal(await app.js("return document.querySelector('#conn-form [name=secret]').value"), "");
  });

  test("a serial connection saves its device as host", async () => {
    await app.wd.click(await app.wd.find("#btn-new-conn"));
    await until("the editor", open);
    await type("name", "switch console");
    await radio("protocol", "serial");
    assert.equal(await app.js("return document.querySelector('#conn-form [name=host]').disabled"), true);
    await type("serialPort", "/dev/ttyUSB7");
    await save();
    await until("the editor to close", async () => !(await open()));
    const [serial] = stored("switch console");
    assert.deepEqual([serial.host, serial.port, serial.username, serial.serial.baudRate], ["/dev/ttyUSB7", 0, "", 9600]);
  });

  test("at 800 px: Add tunnel gives the new row's kind the focus, and no kind is cut; a key file's box forgets the key passphrase", async () => {
    await app.wd.setWindowRect({ width: 800, height: 600 });
    await until("an 800 px page", () => app.js("return innerWidth === 800"));
    await app.wd.click(await app.wd.find("#btn-new-conn"));
    await until("the editor", open);
    await app.js("document.getElementById('conn-advanced').open = true");
    await app.js("document.getElementById('conn-tunnel-add').focus()");
    await app.wd.keys("\uE007");
    assert.deepEqual(await app.js("const a = document.activeElement; return [a.name, a === [...document.querySelectorAll('#conn-tunnels [name=tunnelKind]')].at(-1)]"), ["tunnelKind", true]);
    // A kind is cut when the select is narrower than it would be at its own width.
    for (const kind of ["local", "remote", "dynamic"]) {
      await pick("tunnelKind", kind);
      const [shown, whole] = await app.js(`const s = document.querySelector('#conn-tunnels [name=tunnelKind]'); const shown = s.getBoundingClientRect().width;
        s.style.width = 'max-content'; const whole = s.getBoundingClientRect().width; s.style.width = ''; return [shown, whole];`);
      assert.ok(shown >= whole - 0.5, `${kind}: ${shown} px shown of ${whole}`);
    }
    const forget = () => app.js("return document.querySelector('#forget-secret-row span').textContent");
    await app.js("document.querySelector('#conn-form input[name=sshAuth][value=key]').click()");
    assert.equal(await forget(), "Forget the saved key passphrase");
    await app.js("document.querySelector('#conn-form input[name=sshAuth][value=password]').click()");
    assert.equal(await forget(), "Forget the saved password");
    await app.wd.keys("\uE00C");
    await until("the editor to close", async () => !(await open()));
  });
});

// Connections stored with values beyond the editor's limits (a hand-edited
// file or a restored backup): the limits of a section that the protocol
// hides never stop a save; a shown field's limit stops it with its message.
describe("connection editor limits", () => {
  const serial = (baudRate) => ({ baudRate, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" });
  const rdp = (width, height) => ({ width, height, domain: null });
  const base = { folderId: null, host: "10.0.0.9", port: 22, username: "ops", sshAuth: { kind: "password" }, jumpHostId: null, tunnels: [] };
  const rows = [
    // [name, record, the shown field that refuses (with its limit), its fixed value]
    ["ssh, wide RDP size and fast serial line hidden", { protocol: "ssh", rdp: rdp(9000, 9000), serial: serial(5000000) }, null],
    ["rdp, serial speed 0 hidden", { protocol: "rdp", port: 3389, rdp: rdp(1280, 800), serial: serial(0) }, null],
    ["serial, wide RDP size hidden", { protocol: "serial", host: "/dev/ttyS0", port: 0, username: "", rdp: rdp(0, 9000), serial: serial(9600) }, null],
    ["rdp, width shown above 8192", { protocol: "rdp", port: 3389, rdp: rdp(9000, 800), serial: serial(9600) }, ["rdpWidth", "Width", "1920"]],
    ["serial, speed shown above 4000000", { protocol: "serial", host: "/dev/ttyS0", port: 0, username: "", rdp: rdp(0, 0), serial: serial(5000000) }, ["serialBaud", "Speed (baud)", "115200"]],
  ];
  const ids = rows.map((_, i) => `7${i}111111-1111-4111-8111-111111111111`);
  const tree = { folders: [], connections: rows.map(([name, record], i) => ({ id: ids[i], name, ...base, ...record })) };
  const data = dataFolder(tree);
  let app;
  before(async () => {
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogScript().file });
  });
  after(async () => app?.win.close());

  const open = () => app.js("return document.getElementById('conn-dialog').open");
  const errorLine = () => app.js("return document.getElementById('conn-error').textContent");
  const set = (name, value) => app.js(`const f = document.querySelector('#conn-form [name="' + arguments[0] + '"]'); f.value = arguments[1]; f.dispatchEvent(new Event('input', { bubbles: true }));`, name, value);
  const save = () => app.js("document.getElementById('conn-save').click()");
  const storedOf = (id) => storedTree(data).connections.find((c) => c.id === id);

  test("hidden sections never stop a save; a shown field out of range says why", async () => {
    for (const [i, [name, record, refused]] of rows.entries()) {
      await app.wd.click(await app.wd.find(`#tree .node[data-id="${ids[i]}"]`));
      await app.wd.click(await app.wd.find("#btn-edit"));
      await until(`the editor for ${name}`, open);
      await set("name", `${name} (renamed)`);
      await save();
      if (refused) {
        const [field, label, fixed] = refused;
        await until(`the message for ${name}`, async () => (await errorLine()) !== "");
        assert.match(await errorLine(), new RegExp(`^${label.replace(/[()]/g, "\\$&")}: \\S`), name);
        assert.equal(await open(), true, name);
        assert.equal(await app.js("return document.activeElement?.name"), field, `${name}: the field has the focus`);
        assert.equal(await app.js("return document.activeElement.closest('[hidden]') === null"), true, `${name}: the field is shown`);
        assert.equal(storedOf(ids[i]).name, name, `${name}: nothing saved`);
        await set(field, fixed);
        await save();
      }
      await until(`the save of ${name}`, async () => !(await open()));
      const saved = storedOf(ids[i]);
      assert.equal(saved.name, `${name} (renamed)`);
      if (!refused) {
        // What the hidden sections held is kept as it was.
        assert.deepEqual(saved.rdp, record.rdp, name);
        if (record.protocol !== "serial") assert.deepEqual(saved.serial, record.serial, name);
      }
    }
  });
});

// A large connection tree in the program's file form, the same for a given
// size on every run: about one folder per 18 connections, nested up to three
// deep under a few top folders, and a few connections at the top.

const hex = (n) => n.toString(16).padStart(12, "0");
export const folderId = (i) => `f0000000-0000-4000-8000-${hex(i)}`;
export const connectionId = (i) => `c0000000-0000-4000-8000-${hex(i)}`;

function random(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return Math.floor((s / 4294967296) * n);
  };
}

const REGIONS = ["eu", "us", "ap", "lab", "dmz", "core"];
const ROLES = ["web", "db", "cache", "mq", "lb", "build", "vpn", "dc"];

/** { folders, connections } for `count` connections. */
export function bigTree(count) {
  const pick = random(count);
  const folderCount = Math.max(2, Math.round(count / 18));
  const tops = Math.max(1, Math.round(folderCount / 20));
  const depth = [];
  const folders = [];
  for (let i = 0; i < folderCount; i++) {
    let parent = null;
    if (i >= tops) {
      do parent = pick(i);
      while (depth[parent] >= 2);
    }
    depth.push(parent === null ? 0 : depth[parent] + 1);
    folders.push({ id: folderId(i), parentId: parent === null ? null : folderId(parent), name: `${REGIONS[pick(REGIONS.length)]}-${i}` });
  }
  const connections = [];
  for (let i = 0; i < count; i++) {
    const rdp = pick(10) === 0;
    connections.push({
      id: connectionId(i),
      folderId: pick(20) === 0 ? null : folderId(pick(folderCount)),
      name: `${ROLES[pick(ROLES.length)]}-${i}`,
      protocol: rdp ? "rdp" : "ssh",
      host: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
      port: rdp ? 3389 : 22,
      username: "ops",
      sshAuth: { kind: "password" },
      rdp: { width: 0, height: 0, domain: null },
      jumpHostId: null,
      tunnels: [],
      serial: { baudRate: 9600, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" },
    });
  }
  return { folders, connections };
}

/** `n` folders that hold no folder and about `rows` connections each, with their connections' ids. */
export function leafFolders(tree, n = 1, rows = 20) {
  const parents = new Set(tree.folders.map((f) => f.parentId));
  const counts = new Map();
  for (const c of tree.connections) if (c.folderId) counts.set(c.folderId, (counts.get(c.folderId) ?? 0) + 1);
  const leaves = tree.folders.filter((f) => !parents.has(f.id) && counts.has(f.id));
  leaves.sort((a, b) => Math.abs(counts.get(a.id) - rows) - Math.abs(counts.get(b.id) - rows));
  return leaves.slice(0, n).map((folder) => ({ folder, connections: tree.connections.filter((c) => c.folderId === folder.id).map((c) => c.id) }));
}

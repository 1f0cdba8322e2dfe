// The options, palette and find-match colours every terminal tab shares.
import type { ITerminalOptions } from "@xterm/xterm";
import type { ISearchOptions } from "@xterm/addon-search";

const PALETTE = {
  background: "#0b1120",
  foreground: "#e2e8f0",
  cursor: "#38bdf8",
  cursorAccent: "#0b1120",
  selectionBackground: "#2b7fff59",
  black: "#1e293b",
  red: "#f87171",
  green: "#4ade80",
  yellow: "#facc15",
  blue: "#60a5fa",
  magenta: "#c084fc",
  cyan: "#22d3ee",
  white: "#cbd5e1",
  // Our grey status lines use it: 5.4:1 on the background (#64748b read at 3.96:1).
  brightBlack: "#7c8aa0",
  brightRed: "#fca5a5",
  brightGreen: "#86efac",
  brightYellow: "#fde047",
  brightBlue: "#93c5fd",
  brightMagenta: "#d8b4fe",
  brightCyan: "#67e8f9",
  brightWhite: "#f8fafc",
} as const;

// The terminal opens no links. Without a handler of ours xterm.js would put
// a server's OSC 8 address into a native "navigate to…?" dialog; this one
// does nothing on a click and shows nothing on hover. Schemes other than
// http and https stay ignored as they are by default.
const NO_LINKS: NonNullable<ITerminalOptions["linkHandler"]> = {
  activate: () => {},
  allowNonHttpProtocols: false,
};

export const TERMINAL_OPTIONS: ITerminalOptions = {
  cursorBlink: true,
  cursorInactiveStyle: "block",
  fontFamily: '"Cascadia Mono", "JetBrains Mono", Menlo, Consolas, monospace',
  fontSize: 14,
  scrollback: 10_000,
  allowProposedApi: true,
  theme: PALETTE,
  linkHandler: NO_LINKS,
};

export const MATCH_DECORATIONS: NonNullable<ISearchOptions["decorations"]> = {
  matchBackground: "#5c4a0e",
  matchBorder: PALETTE.yellow,
  matchOverviewRuler: PALETTE.yellow,
  activeMatchBackground: "#0b5d86",
  activeMatchBorder: PALETTE.cursor,
  activeMatchColorOverviewRuler: PALETTE.cursor,
};

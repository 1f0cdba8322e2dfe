// The page's first terminal takes about three times as long to build as the
// ones after it (the engine compiles xterm.js's code on first use and the
// font is resolved once). While the user types the secret of an SSH
// connection nothing else is drawn, so one terminal is built out of sight
// then and thrown away: the tab's own terminal, built once the secret is
// given, is then quick, and so is the first output painted in it.
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { TERMINAL_OPTIONS } from "./options.js";

let warmed = false;

/** Builds and drops one terminal out of sight, once per page, in the next idle moment. */
export function warmTerminal(): void {
  if (warmed) return;
  warmed = true;
  const later = (globalThis.requestIdleCallback as ((run: () => void) => number) | undefined) ?? ((run: () => void) => setTimeout(run, 50));
  later(() => {
    const box = document.createElement("div");
    box.style.cssText = "position:fixed;left:-10000px;top:0;width:640px;height:320px;visibility:hidden";
    document.body.append(box);
    const term = new Terminal(TERMINAL_OPTIONS);
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(box);
    fit.fit();
    term.write("\x1b[1mqarn\x1b[0m $ \r\n", () => {
      requestAnimationFrame(() => {
        term.dispose();
        box.remove();
      });
    });
  });
}

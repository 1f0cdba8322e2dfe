import assert from "node:assert/strict";
import { test } from "node:test";
import { TERMINAL_OPTIONS } from "../src/views/terminal/options.js";

// WCAG 2 contrast of two #rrggbb colours.
function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((at) => {
    const c = parseInt(hex.slice(at, at + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}
const contrast = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
};

test("the colours of the terminal's own lines (grey, red, yellow) read at 4.5:1 or more on its background", () => {
  const theme = TERMINAL_OPTIONS.theme!;
  // Grey lines are SGR 90 (bright black), red 31, yellow 33.
  for (const entry of ["brightBlack", "red", "yellow"] as const) {
    const ratio = contrast(theme[entry]!, theme.background!);
    assert.ok(ratio >= 4.5, `${entry} ${theme[entry]} on ${theme.background}: ${ratio.toFixed(2)}:1`);
  }
  assert.ok(contrast("#64748b", "#0b1120") < 4.5, "the check tells the old grey apart");
});

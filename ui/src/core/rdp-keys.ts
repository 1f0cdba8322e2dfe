// PC scan codes (set 1) of the keys a remote desktop receives, by the key's
// position as the keyboard event reports it (`KeyboardEvent.code`). Extended
// keys carry 0xE000 plus their code. A position missing here (Pause, media
// keys and the like) is not sent to the server.

const PLAIN: ReadonlyArray<readonly [string, number]> = [
  ["Escape", 1], ["Digit1", 2], ["Digit2", 3], ["Digit3", 4], ["Digit4", 5], ["Digit5", 6], ["Digit6", 7],
  ["Digit7", 8], ["Digit8", 9], ["Digit9", 10], ["Digit0", 11], ["Minus", 12], ["Equal", 13], ["Backspace", 14],
  ["Tab", 15], ["KeyQ", 16], ["KeyW", 17], ["KeyE", 18], ["KeyR", 19], ["KeyT", 20], ["KeyY", 21], ["KeyU", 22],
  ["KeyI", 23], ["KeyO", 24], ["KeyP", 25], ["BracketLeft", 26], ["BracketRight", 27], ["Enter", 28],
  ["ControlLeft", 29], ["KeyA", 30], ["KeyS", 31], ["KeyD", 32], ["KeyF", 33], ["KeyG", 34], ["KeyH", 35],
  ["KeyJ", 36], ["KeyK", 37], ["KeyL", 38], ["Semicolon", 39], ["Quote", 40], ["Backquote", 41],
  ["ShiftLeft", 42], ["Backslash", 43], ["KeyZ", 44], ["KeyX", 45], ["KeyC", 46], ["KeyV", 47], ["KeyB", 48],
  ["KeyN", 49], ["KeyM", 50], ["Comma", 51], ["Period", 52], ["Slash", 53], ["ShiftRight", 54],
  ["NumpadMultiply", 55], ["AltLeft", 56], ["Space", 57], ["CapsLock", 58],
  ["F1", 59], ["F2", 60], ["F3", 61], ["F4", 62], ["F5", 63], ["F6", 64], ["F7", 65], ["F8", 66], ["F9", 67],
  ["F10", 68], ["NumLock", 69], ["ScrollLock", 70], ["Numpad7", 71], ["Numpad8", 72], ["Numpad9", 73],
  ["NumpadSubtract", 74], ["Numpad4", 75], ["Numpad5", 76], ["Numpad6", 77], ["NumpadAdd", 78],
  ["Numpad1", 79], ["Numpad2", 80], ["Numpad3", 81], ["Numpad0", 82], ["NumpadDecimal", 83],
  ["IntlBackslash", 86], ["F11", 87], ["F12", 88], ["IntlRo", 115], ["NumpadComma", 126],
];

const EXTENDED: ReadonlyArray<readonly [string, number]> = [
  ["NumpadEnter", 0x1c], ["ControlRight", 0x1d], ["NumpadDivide", 0x35], ["PrintScreen", 0x37],
  ["AltRight", 0x38], ["Home", 0x47], ["ArrowUp", 0x48], ["PageUp", 0x49], ["ArrowLeft", 0x4b],
  ["ArrowRight", 0x4d], ["End", 0x4f], ["ArrowDown", 0x50], ["PageDown", 0x51], ["Insert", 0x52],
  ["Delete", 0x53], ["MetaLeft", 0x5b], ["MetaRight", 0x5c], ["ContextMenu", 0x5d],
];

export const SCANCODES: ReadonlyMap<string, number> = new Map([
  ...PLAIN,
  ...EXTENDED.map(([code, value]) => [code, 0xe000 + value] as const),
]);

/** The scan code of a key position, or null for a key that is not sent. */
export function scancodeOf(code: string): number | null {
  return SCANCODES.get(code) ?? null;
}

export const SC_CONTROL_LEFT = 29;
export const SC_ALT_LEFT = 56;
export const SC_DELETE = 0xe053;

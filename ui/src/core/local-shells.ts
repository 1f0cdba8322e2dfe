// The local shell list of the toolbar's split button, without the DOM.

/** A shell as local_shells lists it (the fields the page uses). */
export interface ShellChoice {
  id: string;
  name: string;
}

/** The listed shell whose id is the stored default, else the first one; null for none. */
export function defaultShell(shells: readonly ShellChoice[], stored: string | null): ShellChoice | null {
  return shells.find((s) => s.id === stored) ?? shells[0] ?? null;
}

/** The menu label of a shell: its name, and for the default one the default mark. */
export function shellLabel(shell: ShellChoice, isDefault: boolean, defaultText: string): string {
  return isDefault ? `${shell.name}  ·  ${defaultText}` : shell.name;
}

/** The well-formed entries of a local_shells answer; anything else counts as none. */
export function readShells(list: unknown): ShellChoice[] {
  if (!Array.isArray(list)) return [];
  return list.filter(
    (s): s is ShellChoice =>
      typeof s === "object" && s !== null && typeof (s as ShellChoice).id === "string" && typeof (s as ShellChoice).name === "string",
  );
}

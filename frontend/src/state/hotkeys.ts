// The window's own keyboard shortcuts. The settings record keeps only the ones the user changed
// (`hotkeys`: id to combination); a shortcut set back to its built-in combination leaves the map.

export const WINDOW_SHORTCUTS = [
  { id: "new_chat", builtin: "Ctrl+N" },
  { id: "open_settings", builtin: "Ctrl+," },
] as const;

export type ShortcutId = (typeof WINDOW_SHORTCUTS)[number]["id"];

const MODIFIERS = ["Ctrl", "Alt", "Shift"] as const;

/** A combination in its written form ("Ctrl+Shift+K"), or null when it is not one: at least one
 *  of Ctrl and Alt, then one key that is no modifier. Ctrl also stands for the Mac's Cmd. */
export function normalizeCombo(text: string): string | null {
  const parts = text.split("+").map((p) => p.trim());
  // "Ctrl++" names the plus key.
  if (text.trim().endsWith("++")) parts.splice(parts.length - 2, 2, "+");
  if (parts.length < 2 || parts.some((p) => p === "")) return null;
  const key = parts[parts.length - 1];
  const mods = new Set<string>();
  for (const p of parts.slice(0, -1)) {
    const m = MODIFIERS.find((x) => x.toLowerCase() === p.toLowerCase() || (x === "Ctrl" && ["cmd", "control", "meta"].includes(p.toLowerCase())));
    if (!m || mods.has(m)) return null;
    mods.add(m);
  }
  if (!mods.has("Ctrl") && !mods.has("Alt")) return null;
  if (MODIFIERS.some((m) => m.toLowerCase() === key.toLowerCase()) || [...key].length !== 1) return null;
  return [...MODIFIERS.filter((m) => mods.has(m)), key.toUpperCase()].join("+");
}

/** The combination in force for each shortcut: the user's, where valid, else the built-in. */
export function effectiveShortcuts(hotkeys: unknown): Record<ShortcutId, string> {
  const map = hotkeys && typeof hotkeys === "object" ? (hotkeys as Record<string, unknown>) : {};
  const out = {} as Record<ShortcutId, string>;
  for (const s of WINDOW_SHORTCUTS) {
    const mine = typeof map[s.id] === "string" ? normalizeCombo(map[s.id] as string) : null;
    out[s.id] = mine ?? s.builtin;
  }
  return out;
}

/** The record's map after one shortcut changed: only changes from the built-in stay. */
export function withShortcut(hotkeys: unknown, id: ShortcutId, combo: string): Record<string, string> {
  const map: Record<string, string> = {};
  if (hotkeys && typeof hotkeys === "object")
    for (const [k, v] of Object.entries(hotkeys as Record<string, unknown>)) if (typeof v === "string") map[k] = v;
  const builtin = WINDOW_SHORTCUTS.find((s) => s.id === id)?.builtin;
  if (combo === builtin) delete map[id];
  else map[id] = combo;
  return map;
}

/** Whether a key press is the combination. */
export function pressed(combo: string, e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">): boolean {
  const parts = combo.split("+");
  const key = combo.endsWith("++") ? "+" : parts[parts.length - 1];
  const mods = combo.endsWith("++") ? parts.slice(0, -2) : parts.slice(0, -1);
  if (mods.includes("Ctrl") !== (e.ctrlKey || e.metaKey)) return false;
  if (mods.includes("Alt") !== e.altKey) return false;
  // Shift changes the key itself for signs ("," becomes "<"), so it counts only for letters.
  const letter = /^[A-Z]$/.test(key);
  if (letter && mods.includes("Shift") !== e.shiftKey) return false;
  return e.key.toUpperCase() === key;
}

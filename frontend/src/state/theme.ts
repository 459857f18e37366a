// The interface theme follows the setting `ui_theme`: "dark" and "light" exactly (case matters),
// anything else follows the system's light or dark mode.
export type ThemeSetting = "light" | "dark" | "system";
export type Theme = "light" | "dark";

export function normalizeTheme(value: unknown): ThemeSetting {
  return value === "dark" || value === "light" ? value : "system";
}

export function effectiveTheme(setting: unknown, systemDark: boolean): Theme {
  const s = normalizeTheme(setting);
  if (s === "system") return systemDark ? "dark" : "light";
  return s;
}

export function applyTheme(root: HTMLElement, theme: Theme): void {
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
}

export function systemPrefersDark(win: Pick<Window, "matchMedia"> | undefined): boolean {
  try {
    return !!win?.matchMedia?.("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

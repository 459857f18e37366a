import type { Translate } from "../../i18n";

// The titles the core gives a session before its first message, in the languages it writes them.
const UNTITLED = new Set(["New session", "Neue Sitzung", "Nueva sesión"]);

/** A session's title for the list: one still untitled is named in the window's language. */
export function sessionTitle(t: Translate, title: string | undefined, id: string): string {
  if (!title) return id;
  return UNTITLED.has(title.trim()) ? t("code.untitledSession") : title;
}

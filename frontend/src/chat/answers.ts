import type { Translate } from "../i18n";

/** The words the user chose, not the protocol's: "ja" and "nein" are what the core understands,
 *  whatever language the window speaks. */
export function answerShown(t: Translate, kind: string | null, answer: string): string {
  if (answer === "ja") return kind === "permission" ? t("agent.allow") : t("chat.yes");
  if (answer === "nein") return kind === "permission" ? t("agent.deny") : t("chat.no");
  return answer;
}

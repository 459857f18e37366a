// The bar under the chat input that shows how full the model's context is. With the setting
// `chat_context_bar` it stays visible; without it, it shows up only when the context gets tight.
import { formatNumber, useI18n } from "../i18n";
import { useOptionalSettings } from "../state/settings";
import type { ContextFill } from "./run";

/** From this share of the limit on the context counts as tight. */
export const TIGHT_SHARE = 0.8;

export function ContextBar({ fill }: { fill: ContextFill | null }) {
  const { t, locale } = useI18n();
  const always = useOptionalSettings()?.current?.chat_context_bar === true;
  const share = fill ? Math.min(fill.used / fill.limit, 1) : 0;
  const tight = share >= TIGHT_SHARE;
  if (!always && !tight) return null;
  const text = fill
    ? t("chat.context", formatNumber(locale, fill.used), formatNumber(locale, fill.limit), formatNumber(locale, share, { style: "percent" }))
    : t("chat.contextNone");
  return (
    <div className={"context-bar" + (tight ? " is-tight" : "")} data-testid="context-bar">
      <progress max={1} value={share} aria-label={text} />
      <span>{text}</span>
    </div>
  );
}

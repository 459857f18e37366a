import { formatCost, useI18n } from "../i18n";

/** A cost as the window shows every cost: money in the user's language (small amounts keep two
 *  significant digits), and "≈" with a note when it was counted at an assumed price. */
export function Cost({ usd, assumed, digits }: { usd: number; assumed?: boolean; digits?: number }) {
  const { t, locale } = useI18n();
  const text = formatCost(locale, usd, digits);
  if (!assumed) return <span data-testid="cost">{text}</span>;
  const note = t("cost.assumed");
  return (
    <span className="cost-assumed" data-testid="cost" data-assumed="true" title={note}>
      ≈ {text}
    </span>
  );
}

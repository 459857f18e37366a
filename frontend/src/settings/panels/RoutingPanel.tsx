import { useEffect, useState, type FormEvent } from "react";
import * as api from "../../api/commands";
import { onLlmEvent } from "../../api/subscriptions";
import { Loaded } from "../../components/States";
import { formatNumber, isOne, useI18n } from "../../i18n";
import { useCommand } from "../../state/useCommand";
import { routingText, type RoutingText } from "./routingTexts";

interface Availability {
  local: boolean;
  local_model: string;
  local_reason: string;
  free: boolean;
  free_reason: string;
  paid: boolean;
  paid_reason: string;
}

interface Spend {
  month: string;
  spent_usd: number;
  budget_usd: number;
  remaining_usd: number | null;
  exceeded: boolean;
  requests: number;
  damaged_file?: string;
}

export interface Decision {
  mode: string;
  evaluated: boolean;
  requested_tier: number;
  tier: number;
  model: string;
  reason: string;
  kind: string;
  notice: string | null;
  complexity: number;
  task_type: string;
}

/** Dollars to the cent, as the user's language writes numbers (the texts name the currency). */
const money = (v: number, locale: string) =>
  Number.isFinite(v) ? formatNumber(locale, v, { minimumFractionDigits: 2, maximumFractionDigits: 2 }) : "—";

/** Where VELK's answers come from right now: the tiers, the month's paid spend, and the route a task would take. */
export default function RoutingPanel() {
  const { lang, locale } = useI18n();
  const tr = (key: RoutingText, ...p: (string | number)[]) => routingText(lang, key, ...p);
  const [tiers, reloadTiers] = useCommand(() => api.getTierAvailability() as Promise<Availability>);
  const [spend, reloadSpend] = useCommand(() => api.getSpendStatus() as Promise<Spend>);
  const [prompt, setPrompt] = useState("");
  const [decision, setDecision] = useState<Decision | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // A paid call reports the new spend at once.
  useEffect(() => onLlmEvent((e) => e.kind === "spend" && reloadSpend()), [reloadSpend]);

  const route = async (ev: FormEvent) => {
    ev.preventDefault();
    setBusy(true);
    setError(null);
    try {
      setDecision((await api.testRouting({ prompt })) as Decision);
    } catch (err) {
      setDecision(null);
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };

  const tierName = (tier: number) => (tier === 1 ? tr("local") : tier === 2 ? tr("free") : tr("paid"));

  return (
    <div className="panel routing-panel" data-testid="routing-panel">
      <div className="routing-head">
        <h4>{tr("tiers")}</h4>
        <button
          type="button"
          className="btn btn-small"
          onClick={() => {
            reloadTiers();
            reloadSpend();
          }}
        >
          {tr("refresh")}
        </button>
      </div>
      <Loaded value={tiers} onRetry={reloadTiers}>
        {(a) => (
          <ul className="routing-tiers" data-testid="routing-tiers">
            {(
              [
                ["local", a.local, a.local_reason, a.local_model],
                ["free", a.free, a.free_reason, ""],
                ["paid", a.paid, a.paid_reason, ""],
              ] as const
            ).map(([key, ok, why, extra]) => (
              <li key={key} data-tier={key} data-ready={ok ? "yes" : "no"}>
                <strong>{tr(key)}</strong>
                {extra ? <span className="routing-extra"> {extra}</span> : null}:{" "}
                <span className={ok ? "pill pill-ok" : "pill pill-muted"}>{ok ? tr("ready") : why}</span>
              </li>
            ))}
          </ul>
        )}
      </Loaded>

      <h4>{tr("spend")}</h4>
      <Loaded value={spend} onRetry={reloadSpend}>
        {(s) => (
          <div className="routing-spend" data-testid="routing-spend">
            <span>{tr("spent", money(s.spent_usd, locale))}</span>{" "}
            <span>{s.budget_usd > 0 ? tr("budget", money(s.budget_usd, locale)) : tr("noBudget")}</span>
            {s.remaining_usd !== null && s.remaining_usd !== undefined && (
              <span> · {s.exceeded ? tr("exceeded") : tr("remaining", money(s.remaining_usd, locale))}</span>
            )}
            <span> · {tr(isOne(locale, s.requests) ? "requestsOne" : "requests", formatNumber(locale, s.requests))}</span>
            {s.damaged_file && (
              <p className="notice notice-error" role="alert">
                {tr("damaged", s.damaged_file)}
              </p>
            )}
          </div>
        )}
      </Loaded>

      <h4>{tr("tryTitle")}</h4>
      <p className="hint">{tr("tryHint")}</p>
      <form className="routing-try" onSubmit={route}>
        <label>
          <span className="sr-only">{tr("prompt")}</span>
          <textarea
            data-testid="routing-prompt"
            value={prompt}
            rows={3}
            placeholder={tr("prompt")}
            onChange={(e) => setPrompt(e.target.value)}
          />
        </label>
        <button type="submit" className="btn" disabled={busy} data-testid="routing-run">
          {tr("run")}
        </button>
      </form>
      {error && (
        <p className="notice notice-error" role="alert" data-testid="routing-error">
          {error}
        </p>
      )}
      {decision && (
        <dl className="kv routing-decision" data-testid="routing-decision">
          <div className="kv-row">
            <dt>{tr("tier")}</dt>
            <dd data-testid="routing-tier">{tierName(decision.tier)}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("model")}</dt>
            <dd>{decision.model && decision.model !== "auto" ? decision.model : tr("automaticModel")}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("reason")}</dt>
            <dd>{decision.reason}</dd>
          </div>
          {decision.notice && (
            <div className="kv-row">
              <dt>{tr("notice")}</dt>
              <dd>{decision.notice}</dd>
            </div>
          )}
          <div className="kv-row">
            <dt>{tr("kind")}</dt>
            <dd>{decision.kind}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("task")}</dt>
            <dd>{decision.task_type}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("complexity")}</dt>
            <dd>{decision.complexity}</dd>
          </div>
        </dl>
      )}
    </div>
  );
}

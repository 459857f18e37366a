// Checking a provider key: one cheap authenticated request through the core, whose answer is
// always a record (a refused key, a missing key and a network failure included).
import { useState } from "react";
import * as api from "../../../api/commands";
import { formatNumber, useI18n } from "../../../i18n";
import { providerText, type ProviderText } from "./texts";

export interface KeyCheckResult {
  ok: boolean;
  status: number | null;
  code: string;
  message: string;
  key_source: string;
  label: string | null;
  is_free_tier: boolean | null;
  usage: number | null;
  limit: number | null;
  latency_ms: number;
}

// The providers the core can check (the provider table's ids, compared exactly).
export const CHECKABLE = new Set(["openrouter", "openai", "anthropic", "gemini", "xai", "cerebras", "mistral", "github"]);

export function useProviderText() {
  const { lang } = useI18n();
  return (key: ProviderText, ...p: (string | number)[]) => providerText(lang, key, ...p);
}

/** A key's usage or limit to four places, as the user's language writes numbers. */
const amount = (v: number | null, locale: string) =>
  v === null || !Number.isFinite(v) ? "—" : formatNumber(locale, v, { maximumFractionDigits: 4 });

export function KeyCheckOutcome({ result, testId }: { result: KeyCheckResult; testId: string }) {
  const tr = useProviderText();
  const { locale } = useI18n();
  const details: string[] = [];
  if (result.status !== null) details.push("HTTP " + result.status);
  if (result.latency_ms > 0) details.push(tr("latency", formatNumber(locale, result.latency_ms)));
  if (result.label) details.push(tr("keyLabel") + ": " + result.label);
  if (result.usage !== null) details.push(tr("usage") + ": " + amount(result.usage, locale));
  if (result.limit !== null) details.push(tr("limit") + ": " + amount(result.limit, locale));
  if (result.is_free_tier !== null) details.push(tr("freeTier") + ": " + tr(result.is_free_tier ? "yes" : "no"));
  return (
    <div className={"key-check " + (result.ok ? "key-check-ok" : "key-check-failed")} data-testid={testId} data-code={result.code} role="status">
      <span className={"pill " + (result.ok ? "pill-ok" : "pill-failed")}>{result.code}</span> <span>{result.message}</span>
      {details.length > 0 && <span className="key-check-details"> · {details.join(" · ")}</span>}
    </div>
  );
}

/** The check button of one provider's key row: tests the typed key, or the stored one when none is typed. */
export function KeyCheckButton({ provider, draft }: { provider: string; draft: string }) {
  const tr = useProviderText();
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<KeyCheckResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (!CHECKABLE.has(provider)) return null;
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const key = draft.trim() ? draft.trim() : undefined;
      setResult((await api.testProviderKey({ provider, key })) as KeyCheckResult);
    } catch (err) {
      setResult(null);
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button type="button" className="btn btn-small" disabled={busy} onClick={() => void run()} data-testid={"key-check-" + provider}>
        {busy ? tr("checking") : tr("check")}
      </button>
      {result && <KeyCheckOutcome result={result} testId={"key-check-result-" + provider} />}
      {error && (
        <p className="notice notice-error" role="alert">
          {error}
        </p>
      )}
    </>
  );
}

// The model client's status and the OpenRouter connection: sign-in in the browser (the key comes
// back through the local API's callback, which announces it as the model event "connected") and
// the check of the stored OpenRouter key.
import { useEffect, useState } from "react";
import * as api from "../../../api/commands";
import { onLlmEvent } from "../../../api/subscriptions";
import { Loaded } from "../../../components/States";
import { useCommand } from "../../../state/useCommand";
import { useCatalogueTexts } from "../../catalog/texts";
import { KeyCheckOutcome, useProviderText, type KeyCheckResult } from "./KeyCheck";
import "./providers.css";

export interface Failover {
  timestamp: string | number;
  from_model: string;
  to_model: string;
  reason: string;
}

export interface LlmStatus {
  connected: boolean;
  routing_mode: string;
  configured_model: string;
  active_model: string;
  key_hint: string;
  key_source: string;
  total_requests: number;
  recent_failovers: Failover[];
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function ClientStatus() {
  const tr = useProviderText();
  const ct = useCatalogueTexts();
  const [status, reload] = useCommand(() => api.getLlmStatus() as Promise<LlmStatus>);
  // A new key, a switch between free models and a new answering model change what the status shows.
  useEffect(() => onLlmEvent((e) => (e.kind === "connected" || e.kind === "failover" || e.kind === "model") && reload()), [reload]);
  const source = (s: string) => (s === "settings" || s === "env" ? tr(s === "env" ? "source_env" : "source_settings") : tr("source_none"));
  return (
    <div className="panel client-status" data-testid="client-status">
      <div className="routing-head">
        <h4>{tr("statusTitle")}</h4>
        <button type="button" className="btn btn-small" onClick={reload}>
          {tr("refresh")}
        </button>
      </div>
      <Loaded value={status} onRetry={reload}>
        {(s) => (
          <dl className="kv">
            <div className="kv-row">
              <dt>{tr("connected")}</dt>
              <dd data-testid="client-connected" data-connected={s.connected ? "yes" : "no"}>
                <span className={"pill " + (s.connected ? "pill-ok" : "pill-failed")}>{s.connected ? tr("connected") : tr("notConnected")}</span>
              </dd>
            </div>
            <div className="kv-row">
              <dt>{tr("mode")}</dt>
              <dd data-testid="client-mode">{ct.keys.routing_mode?.options?.[s.routing_mode] ?? s.routing_mode}</dd>
            </div>
            <div className="kv-row">
              <dt>{tr("configuredModel")}</dt>
              <dd className="mono">{s.configured_model || "—"}</dd>
            </div>
            <div className="kv-row">
              <dt>{tr("activeModel")}</dt>
              <dd className="mono" data-testid="client-active-model">{s.active_model || "—"}</dd>
            </div>
            <div className="kv-row">
              <dt>{tr("keyHint")}</dt>
              <dd className="mono" data-testid="client-key-hint">{s.key_hint || "—"}</dd>
            </div>
            <div className="kv-row">
              <dt>{tr("keySource")}</dt>
              <dd data-testid="client-key-source">{source(s.key_source)}</dd>
            </div>
            <div className="kv-row">
              <dt>{tr("requests")}</dt>
              <dd data-testid="client-requests">{s.total_requests}</dd>
            </div>
            <div className="kv-row">
              <dt>{tr("failovers")}</dt>
              <dd>
                {s.recent_failovers.length === 0 ? (
                  tr("noFailovers")
                ) : (
                  <ul className="value-list" data-testid="client-failovers">
                    {s.recent_failovers.map((f, i) => (
                      <li key={i}>
                        <span className="mono">{f.from_model}</span> → <span className="mono">{f.to_model}</span> ({f.reason})
                      </li>
                    ))}
                  </ul>
                )}
              </dd>
            </div>
          </dl>
        )}
      </Loaded>
    </div>
  );
}

export function OpenRouterConnect() {
  const tr = useProviderText();
  const [phase, setPhase] = useState<"idle" | "opened" | "connected">("idle");
  const [error, setError] = useState<string | null>(null);
  const [check, setCheck] = useState<KeyCheckResult | null>(null);
  const [checking, setChecking] = useState(false);

  useEffect(() => onLlmEvent((e) => e.kind === "connected" && setPhase("connected")), []);

  const connect = async () => {
    setError(null);
    try {
      await api.startOpenrouterOauth();
      setPhase("opened");
    } catch (err) {
      setError(errorText(err));
    }
  };
  const test = async () => {
    setChecking(true);
    setError(null);
    try {
      setCheck((await api.testOpenrouterConnection({})) as KeyCheckResult);
    } catch (err) {
      setCheck(null);
      setError(errorText(err));
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="panel openrouter-connect" data-testid="openrouter-connect">
      <h4>{tr("orTitle")}</h4>
      <p className="hint">{tr("orHint")}</p>
      <div className="button-row">
        <button type="button" className="btn btn-primary" onClick={() => void connect()} data-testid="openrouter-signin">
          {tr("orConnect")}
        </button>
        <button type="button" className="btn" disabled={checking} onClick={() => void test()} data-testid="openrouter-check">
          {checking ? tr("checking") : tr("orCheck")}
        </button>
      </div>
      {phase === "opened" && (
        <p className="notice notice-muted" role="status" data-testid="openrouter-opened">
          {tr("orOpened")}
        </p>
      )}
      {phase === "connected" && (
        <p className="notice notice-ok" role="status" data-testid="openrouter-connected">
          {tr("orConnected")}
        </p>
      )}
      {check && <KeyCheckOutcome result={check} testId="openrouter-check-result" />}
      {error && (
        <p className="notice notice-error" role="alert" data-testid="openrouter-error">
          {error}
        </p>
      )}
    </div>
  );
}

// The AI tab's route settings that need the providers' lists: paid models on, the paid provider
// and its model (picked from the provider's list or typed), the two budgets, and the free model
// tried first. The switch and the budgets are the catalogue's own controls (their range, their
// question before a protected change, their texts); the catalogue's sections leave them to this
// panel. Each change is saved at once through the settings patch.
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import { onLlmEvent } from "../api/subscriptions";
import type { AppSettings } from "../api/types";
import { Loaded } from "../components/States";
import { useI18n } from "../i18n";
import { useSettings } from "../state/settings";
import { useCommand } from "../state/useCommand";
import { useSave } from "../settings/parts";
import { catalogued } from "../settings/catalog/layout";
import { SettingField } from "../settings/catalog/SettingField";
import { PROVIDERS } from "../settings/panels/ProviderKeys";
import { PAID_PROVIDERS, type FreeModelEntry, type PaidModelEntry } from "../settings/panels/providers/ModelsPanel";
import { usd } from "./choices";
import { useModelText, type ModelText } from "./texts";
import "./models.css";

/** The providers of the paid route, with the names the key list shows. */
export const PAID_PROVIDER_NAMES: { id: string; name: string }[] = PAID_PROVIDERS.map((id) => ({ id, name: PROVIDERS.find((p) => p.id === id)?.name ?? id }));

const PAID_SWITCH = catalogued("paid_enabled");
const MONTH_BUDGET = catalogued("paid_budget_usd");
const DAY_BUDGET = catalogued("paid_daily_budget_usd");

interface Availability {
  local: boolean;
  free: boolean;
  paid: boolean;
  local_reason: string;
  free_reason: string;
  paid_reason: string;
}

function RouteState({ mt, ready, reason, name }: { mt: ModelText; ready: boolean; reason: string; name: string }) {
  return (
    <span className={"pill " + (ready ? "pill-ok" : "pill-muted")} data-testid={"route-" + name} data-ready={ready}>
      {ready ? mt("routeReady") : reason || "—"}
    </span>
  );
}

function PaidModelPicker({ provider, model, onPick }: { provider: string; model: string; onPick: (id: string) => void }) {
  const mt = useModelText();
  const { locale } = useI18n();
  const [list, reload] = useCommand(() => api.listPaidModels({ provider }) as Promise<PaidModelEntry[]>, [provider]);
  const [typed, setTyped] = useState(model);
  useEffect(() => setTyped(model), [model]);
  // The core answers at once from what it knows and says when a provider's list has arrived
  // ("model_lists") or the model watch changed the models ("models").
  useEffect(() => onLlmEvent((e) => (e.kind === "model_lists" || e.kind === "models") && reload()), [reload]);
  return (
    <div className="paid-model-picker">
      <Loaded value={list} onRetry={reload}>
        {(entries) => {
          const known = entries.some((m) => m.id === model);
          return (
            <label className="inline-field">
              <span>{mt("model")}</span>
              <select className="input" value={model} onChange={(e) => onPick(e.target.value)} data-testid="paid-model">
                <option value="">{mt("modelNone")}</option>
                {!known && model && <option value={model}>{model}</option>}
                {(Array.isArray(entries) ? entries : []).map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name} — {mt(m.price_assumed ? "priceAssumed" : "price", usd(m.prompt_usd_per_m, locale), usd(m.completion_usd_per_m, locale))}
                  </option>
                ))}
              </select>
            </label>
          );
        }}
      </Loaded>
      <form
        className="inline-field"
        onSubmit={(e) => {
          e.preventDefault();
          if (typed.trim() !== model) onPick(typed.trim());
        }}
      >
        <span>{mt("modelTyped")}</span>
        <input className="input mono" value={typed} onChange={(e) => setTyped(e.target.value)} spellCheck={false} aria-label={mt("modelTyped")} data-testid="paid-model-typed" />
        <button type="submit" className="btn btn-small" disabled={typed.trim() === model}>
          {mt("use")}
        </button>
      </form>
      <p className="field-hint">{mt("modelTypedHint")}</p>
    </div>
  );
}

function FreeModelPicker({ model, onPick }: { model: string; onPick: (id: string) => void }) {
  const mt = useModelText();
  const [list, reload] = useCommand(() => api.listFreeModels({}) as Promise<FreeModelEntry[]>);
  return (
    <Loaded value={list} onRetry={reload}>
      {(entries) => {
        const rows = Array.isArray(entries) ? entries : [];
        const value = model.trim() === "" ? "auto" : model;
        const known = value === "auto" || rows.some((m) => m.id === value);
        return (
          <label className="inline-field">
            <span>{mt("freeTitle")}</span>
            <select className="input" value={value} onChange={(e) => onPick(e.target.value)} data-testid="free-model">
              <option value="auto">{mt("freeAuto")}</option>
              {!known && <option value={value}>{value}</option>}
              {rows.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.name} · {m.provider}
                </option>
              ))}
            </select>
          </label>
        );
      }}
    </Loaded>
  );
}

export function PaidModelsPanel() {
  const mt = useModelText();
  const { current } = useSettings();
  const { save, note } = useSave();
  const s: AppSettings = current ?? {};
  const [avail, reloadAvail] = useCommand(() => api.getTierAvailability() as Promise<Availability>, [
    s.paid_enabled,
    s.paid_provider,
    s.paid_model,
    s.free_model,
    JSON.stringify(s.api_keys ?? {}),
  ]);
  const provider = typeof s.paid_provider === "string" && s.paid_provider ? s.paid_provider : "openrouter";
  const model = typeof s.paid_model === "string" ? s.paid_model : "";
  const keys = (s.api_keys ?? {}) as Record<string, string>;
  const providerName = PAID_PROVIDER_NAMES.find((p) => p.id === provider)?.name ?? provider;
  const change = (p: Partial<AppSettings>) => save(p).then(reloadAvail);

  return (
    <div className="panel paid-models" data-testid="paid-models">
      {note}
      {avail.state === "ready" && (
        <div className="route-states" data-testid="route-states">
          <span>{mt("routeLocal")}</span>
          <RouteState mt={mt} ready={avail.data.local} reason={avail.data.local_reason} name="local" />
          <span>{mt("routeFree")}</span>
          <RouteState mt={mt} ready={avail.data.free} reason={avail.data.free_reason} name="free" />
          <span>{mt("routePaid")}</span>
          <RouteState mt={mt} ready={avail.data.paid} reason={avail.data.paid_reason} name="paid" />
        </div>
      )}
      <SettingField entry={PAID_SWITCH} />
      <label className="inline-field">
        <span>{mt("provider")}</span>
        {/* A model belongs to its provider: a new provider starts without one. */}
        <select className="input" value={provider} onChange={(e) => void change({ paid_provider: e.target.value, paid_model: "" })} data-testid="paid-provider">
          {PAID_PROVIDER_NAMES.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      {!(keys[provider] ?? "").trim() && (
        <p className="field-hint notice-inline" data-testid="paid-no-key">
          {mt("noKey", providerName)}
        </p>
      )}
      <PaidModelPicker provider={provider} model={model} onPick={(id) => void change({ paid_model: id })} />
      <SettingField entry={MONTH_BUDGET} />
      <SettingField entry={DAY_BUDGET} />
      <FreeModelPicker model={typeof s.free_model === "string" ? s.free_model : "auto"} onPick={(id) => void change({ free_model: id })} />
      <p className="field-hint">{mt("freeHint")}</p>
    </div>
  );
}

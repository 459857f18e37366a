// The model lists (free models with their cool-downs, one paid provider's models with prices), the
// card of the model picked from them, and the rate-limit rows of the buckets in use (or of every
// known model).
import { useEffect, useRef, useState } from "react";
import * as api from "../../../api/commands";
import { onLlmEvent } from "../../../api/subscriptions";
import { Loaded } from "../../../components/States";
import { useI18n } from "../../../i18n";
import { useOptionalSettings } from "../../../state/settings";
import { useCommand } from "../../../state/useCommand";
import { usd } from "../../../models/choices";
import { useProviderText } from "./KeyCheck";
import "./providers.css";

export interface FreeModelEntry {
  id: string;
  name: string;
  context_length: number;
  vision: boolean;
  cooldown_secs: number;
  cooldown_reason: string;
  provider: string;
  tier: string;
}

export interface PaidModelEntry {
  id: string;
  name: string;
  context_length: number;
  prompt_usd_per_m: number | null;
  completion_usd_per_m: number | null;
  created: number;
  /** Present (true) where the prices are the program's assumption, not the model's own. */
  price_assumed?: boolean;
}

export interface ModelCard {
  id: string;
  name: string;
  provider: string;
  context_length: number;
  vision: boolean;
  tools: boolean;
  price_in: number;
  price_out: number;
  free: boolean;
  trains: boolean;
  tokens_per_sec: number | null;
}

interface Limit {
  rpm: number;
  tpm: number;
  rpd: number;
  tpd: number;
}

export interface RateRow {
  key: string;
  tier: number;
  provider: string;
  model: string;
  limit: Limit;
  default_limit: Limit;
  custom: boolean;
  usage: {
    minute_requests: number;
    minute_tokens: number;
    today: number;
    tokens_today: number;
    blocked_secs: number;
    blocked_daily: boolean;
    reset_in_secs: number;
  };
}

export const PAID_PROVIDERS = ["openrouter", "openai", "anthropic", "gemini", "xai", "mistral", "cerebras"];

function ModelCardView({ id }: { id: string }) {
  const tr = useProviderText();
  const { locale } = useI18n();
  const [card, reload] = useCommand(() => api.getModelCard({ id }) as Promise<ModelCard>, [id]);
  const yes = (b: boolean) => tr(b ? "yes" : "no");
  return (
    <Loaded value={card} onRetry={reload}>
      {(c) => (
        <dl className="kv model-card" data-testid="model-card" data-model={c.id}>
          <div className="kv-row">
            <dt>{c.name}</dt>
            <dd className="mono">{c.id}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("card_provider")}</dt>
            <dd data-testid="model-card-provider">{c.provider}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("card_context")}</dt>
            <dd>{c.context_length > 0 ? tr("context", c.context_length.toLocaleString(locale)) : "—"}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("card_vision")}</dt>
            <dd>{yes(c.vision)}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("card_tools")}</dt>
            <dd>{yes(c.tools)}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("card_price")}</dt>
            <dd data-testid="model-card-price">
              {usd(c.price_in, locale)} / {usd(c.price_out, locale)}
            </dd>
          </div>
          <div className="kv-row">
            <dt>{tr("card_free")}</dt>
            <dd>{yes(c.free)}</dd>
          </div>
          <div className="kv-row">
            <dt>{tr("card_trains")}</dt>
            <dd data-testid="model-card-trains">{yes(c.trains)}</dd>
          </div>
          {c.tokens_per_sec !== null && (
            <div className="kv-row">
              <dt>{tr("card_speed")}</dt>
              <dd>{tr("tokensPerSec", Math.round(c.tokens_per_sec * 10) / 10)}</dd>
            </div>
          )}
        </dl>
      )}
    </Loaded>
  );
}

function ModelButton({ id, name, detail, picked, onPick }: { id: string; name: string; detail: string; picked: boolean; onPick: (id: string) => void }) {
  return (
    <li>
      <button type="button" className={"model-pick" + (picked ? " is-active" : "")} aria-pressed={picked} onClick={() => onPick(id)} data-model={id}>
        <span className="model-name">{name}</span>
        <span className="model-detail">{detail}</span>
      </button>
    </li>
  );
}

export function ModelLists() {
  const tr = useProviderText();
  const { locale } = useI18n();
  const [kind, setKind] = useState<"free" | "paid">("free");
  const [provider, setProvider] = useState("openrouter");
  const [filter, setFilter] = useState("");
  const [picked, setPicked] = useState<string | null>(null);
  // A refresh asks the core once, for the list on show, to read the lists anew; it answers at once
  // with what it knows. Later reads (another provider or kind) take what is known.
  const refreshFree = useRef(false);
  const refreshPaid = useRef(false);
  const take = (flag: { current: boolean }) => {
    const asked = flag.current;
    flag.current = false;
    return asked;
  };
  const [free, reloadFree] = useCommand(() => api.listFreeModels({ refresh: take(refreshFree) }) as Promise<FreeModelEntry[]>, []);
  const [paid, reloadPaid] = useCommand(
    () =>
      kind === "paid"
        ? (api.listPaidModels({ provider, refresh: take(refreshPaid) }) as Promise<PaidModelEntry[]>)
        : Promise.resolve([] as PaidModelEntry[]),
    [kind, provider],
  );
  // The core answers at once from what it knows and says when a provider's list has arrived
  // ("model_lists") or the model watch changed the models ("models").
  useEffect(
    () =>
      onLlmEvent((e) => {
        if (e.kind !== "model_lists" && e.kind !== "models") return;
        reloadFree();
        reloadPaid();
      }),
    [reloadFree, reloadPaid],
  );
  const needle = filter.trim().toLowerCase();
  const matches = (id: string, name: string) => !needle || id.toLowerCase().includes(needle) || name.toLowerCase().includes(needle);
  const listView = (testId: string, entries: { id: string; name: string; detail: string }[]) => {
    const shown = entries.filter((m) => matches(m.id, m.name));
    if (shown.length === 0) return <p className="hint">{tr("noModels")}</p>;
    return (
      <ul className="model-list" data-testid={testId}>
        {shown.map((m) => (
          <ModelButton key={m.id} id={m.id} name={m.name} detail={m.detail} picked={picked === m.id} onPick={setPicked} />
        ))}
      </ul>
    );
  };

  return (
    <div className="panel model-lists" data-testid="model-lists">
      <div className="routing-head">
        <h4>{tr("modelsTitle")}</h4>
        <button
          type="button"
          className="btn btn-small"
          onClick={() => {
            if (kind === "free") {
              refreshFree.current = true;
              reloadFree();
            } else {
              refreshPaid.current = true;
              reloadPaid();
            }
          }}
          data-testid="models-refresh"
        >
          {tr("refresh")}
        </button>
      </div>
      <div className="button-row" role="tablist">
        {(["free", "paid"] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={kind === k} className={"btn btn-small" + (kind === k ? " btn-primary" : "")} onClick={() => setKind(k)} data-testid={"models-" + k}>
            {tr(k === "free" ? "freeModels" : "paidModels")}
          </button>
        ))}
        {kind === "paid" && (
          <label className="inline-field">
            <span>{tr("provider")}</span>
            <select className="input" value={provider} onChange={(e) => setProvider(e.target.value)} data-testid="models-provider">
              {PAID_PROVIDERS.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </label>
        )}
        <input className="input" type="search" placeholder={tr("filter")} aria-label={tr("filter")} value={filter} onChange={(e) => setFilter(e.target.value)} data-testid="models-filter" />
      </div>
      {kind === "free" ? (
        <Loaded value={free} onRetry={reloadFree}>
          {(list) =>
            listView(
              "free-model-list",
              list.map((m) => ({
                id: m.id,
                name: m.name,
                detail: [m.provider, m.context_length > 0 ? tr("context", m.context_length.toLocaleString(locale)) : "", m.cooldown_secs > 0 ? tr("cooling", m.cooldown_secs) : ""].filter(Boolean).join(" · "),
              })),
            )
          }
        </Loaded>
      ) : (
        <Loaded value={paid} onRetry={reloadPaid}>
          {(list) =>
            listView(
              "paid-model-list",
              list.map((m) => ({ id: m.id, name: m.name, detail: tr(m.price_assumed ? "perMillionAssumed" : "perMillion", usd(m.prompt_usd_per_m, locale), usd(m.completion_usd_per_m, locale)) })),
            )
          }
        </Loaded>
      )}
      <h4>{tr("cardTitle")}</h4>
      {picked ? <ModelCardView id={picked} /> : <p className="hint">{tr("cardHint")}</p>}
    </div>
  );
}

export function RateLimits() {
  const tr = useProviderText();
  const { locale } = useI18n();
  const [all, setAll] = useState(false);
  const [rows, reload] = useCommand(() => (all ? api.getLimitCatalog() : api.getRateLimits()) as Promise<RateRow[]>, [all]);
  const n = (v: number) => (v > 0 ? v.toLocaleString(locale) : tr("unlimited"));
  return (
    <div className="panel rate-limits" data-testid="rate-limits">
      <div className="routing-head">
        <h4>{tr("limitsTitle")}</h4>
        <label className="inline-field">
          <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} data-testid="limits-all" />
          <span>{tr("limitsAll")}</span>
        </label>
        <button type="button" className="btn btn-small" onClick={reload}>
          {tr("refresh")}
        </button>
      </div>
      <Loaded value={rows} onRetry={reload}>
        {(list) =>
          list.length === 0 ? (
            <p className="hint">{tr("noLimits")}</p>
          ) : (
            <table className="components-table" data-testid="rate-limit-table">
              <thead>
                <tr>
                  <th>{tr("col_model")}</th>
                  <th>{tr("col_limit")}</th>
                  <th>{tr("col_usage")}</th>
                  <th>{tr("col_state")}</th>
                </tr>
              </thead>
              <tbody>
                {list.map((r) => (
                  <tr key={r.key} data-key={r.key}>
                    <td>
                      <span className="mono">{r.model || r.provider}</span>
                      <span className="model-detail"> {r.provider}</span>
                    </td>
                    <td>
                      {n(r.limit.rpm)} · {n(r.limit.tpm)} · {n(r.limit.rpd)}
                      {r.custom && <span className="pill pill-accent"> {tr("custom")}</span>}
                      <OwnLimit row={r} onSaved={reload} />
                    </td>
                    <td>
                      {r.usage.minute_requests} · {r.usage.today}
                    </td>
                    <td>
                      {r.usage.blocked_daily ? (
                        <span className="pill pill-failed">{tr("blockedDaily")}</span>
                      ) : r.usage.blocked_secs > 0 ? (
                        <span className="pill pill-paused">{tr("blocked", r.usage.blocked_secs)}</span>
                      ) : (
                        <span className="pill pill-ok">{tr("free")}</span>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )
        }
      </Loaded>
    </div>
  );
}

const LIMIT_FIELDS = ["rpm", "tpm", "rpd", "tpd"] as const;

/** The user's own limit for one row, kept in the record's `rate_limits` under the row's key;
 *  "Default" removes the entry, so the row takes its built-in limit again. */
function OwnLimit({ row, onSaved }: { row: RateRow; onSaved: () => void }) {
  const tr = useProviderText();
  const settings = useOptionalSettings();
  const current = settings?.current ?? null;
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [failure, setFailure] = useState<string | null>(null);
  const own = () => {
    const map = current?.rate_limits;
    return map && typeof map === "object" ? { ...(map as Record<string, unknown>) } : {};
  };
  const write = async (next: Record<string, unknown>) => {
    setFailure(null);
    try {
      if (!settings) return;
      await settings.patch({ rate_limits: next });
      setOpen(false);
      onSaved();
    } catch (err) {
      setFailure(err instanceof Error ? err.message : String(err));
    }
  };
  const save = () => {
    const limit: Record<string, number> = {};
    for (const f of LIMIT_FIELDS) {
      const v = Number(typed[f] ?? String((row.limit as unknown as Record<string, number>)[f] ?? 0));
      if (!Number.isInteger(v) || v < 0) {
        setFailure(tr("limitFields"));
        return;
      }
      limit[f] = v;
    }
    void write({ ...own(), [row.key]: limit });
  };
  const toDefault = () => {
    const next = own();
    delete next[row.key];
    void write(next);
  };
  // Outside the settings window (no settings at hand) the table only shows.
  if (!settings) return null;
  if (!open)
    return (
      <button type="button" className="btn btn-small" onClick={() => setOpen(true)} data-testid="limit-edit">
        {tr("limitEdit")}
      </button>
    );
  return (
    <div className="own-limit" data-testid="own-limit">
      <span className="field-hint">{tr("limitFields")}</span>
      <div className="inline-row">
        {LIMIT_FIELDS.map((f) => (
          <input
            key={f}
            type="number"
            min={0}
            className="input input-small"
            aria-label={f}
            data-field={f}
            value={typed[f] ?? String((row.limit as unknown as Record<string, number>)[f] ?? 0)}
            onChange={(e) => setTyped((t) => ({ ...t, [f]: e.target.value }))}
          />
        ))}
        <button type="button" className="btn btn-small btn-primary" onClick={save} data-testid="limit-save">
          {tr("limitSave")}
        </button>
        {row.custom && (
          <button type="button" className="btn btn-small" onClick={toDefault} data-testid="limit-default">
            {tr("limitDefault")}
          </button>
        )}
      </div>
      {failure && <p className="save-note save-error" role="alert">{failure}</p>}
    </div>
  );
}

import { useState } from "react";
import * as api from "../api/commands";
import { MenuSelect } from "../components/MenuSelect";
import { Loaded } from "../components/States";
import { formatPercent, useI18n, type MessageKey } from "../i18n";
import { usePhonePaired } from "../state/phone";
import { useSettings } from "../state/settings";
import { useCommand } from "../state/useCommand";
import { catalogued } from "../settings/catalog/layout";
import { GuardAsk, SettingField, valueOf } from "../settings/catalog/SettingField";
import { fill, useCatalogueTexts } from "../settings/catalog/texts";
import { Section } from "../settings/parts";
import { RestoreDefaults } from "../settings/catalog/Sections";

/** The host section of the node's status. */
export interface MeshHost {
  offering: boolean;
  reason: string;
  detail: string;
  models: string[];
  chats: number;
  answers: number;
  earned: number;
  pending_receipts: number;
  download: string;
  download_pct: number;
}

export interface MeshPrice {
  id: string;
  name: string;
  price_in: number;
  price_out: number;
  rate_eur: number;
  providers: number;
  free: number;
  verified: number;
}

/** One turn the buyer paid for: cost in euros like `spent`, tokens of that turn, Unix seconds. */
export interface MeshPurchase {
  model: string;
  host: string;
  cost: number;
  prompt: number;
  answer: number;
  at: number;
}

export interface MeshStatus {
  host: MeshHost;
  id: string;
  models: MeshPrice[];
  purchases?: MeshPurchase[];
  signed_in: boolean;
  spent: number;
  tokens: unknown;
}

const REASONS = ["off", "signed_out", "hours", "battery", "hot", "idle_unknown", "in_use", "no_models", "preparing"];

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

// Credit arrives in millionths of a euro from the host counters; the buyer's total already in euros.
const euros = (value: number, locale: string) =>
  value.toLocaleString(locale, { style: "currency", currency: "EUR", maximumFractionDigits: 4 });

type SwitchName = "mesh_use" | "mesh_offer" | "mesh_verified_only" | "mesh_ac_only" | "mesh_idle_only";

// The settings catalogue gives each setting's default, choices and range.
const MAX_TEMP = catalogued("mesh_max_temp");
const SLOTS = catalogued("mesh_slots");
const SLOTS_MIN = SLOTS.min ?? 1;
const SLOTS_MAX = SLOTS.max ?? 8;

function Switch({ name, label, onProblem }: { name: SwitchName; label: MessageKey; onProblem: (t: string) => void }) {
  const { t } = useI18n();
  const ct = useCatalogueTexts();
  const { current, patch } = useSettings();
  const phone = usePhonePaired();
  // A protected setting asks before it changes: the value it would take.
  const [asking, setAsking] = useState<boolean | null>(null);
  if (!current) return null;
  const entry = catalogued(name);
  const write = (v: boolean) => {
    setAsking(null);
    patch({ [name]: v }).catch((err: unknown) => onProblem(message(err)));
  };
  return (
    <div data-setting={name}>
      <label className="row">
        <input type="checkbox" checked={valueOf(entry, current) === true} onChange={(e) => (entry.guarded ? setAsking(e.target.checked) : write(e.target.checked))} />
        {t(label)}
      </label>
      {asking !== null && (
        <GuardAsk question={fill(phone ? ct.guardAsk : ct.guardAskPlain, t(label), asking ? ct.on : ct.off)} ct={ct} onChange={() => write(asking)} onKeep={() => setAsking(null)} />
      )}
    </div>
  );
}

/** The temperature limit: a fixed menu, "0" meaning no limit. */
function MaxTemp({ onProblem }: { onProblem: (t: string) => void }) {
  const { t } = useI18n();
  const { current, patch } = useSettings();
  if (!current) return null;
  const value = String(valueOf(MAX_TEMP, current));
  return (
    <MenuSelect
      setting="mesh_max_temp"
      label={t("mesh.maxTemp")}
      value={value}
      options={(MAX_TEMP.options ?? []).map((v) => ({ value: v, label: v === "0" ? t("mesh.maxTempOff") : t("mesh.maxTempValue", v) }))}
      onChange={(v) => patch({ mesh_max_temp: Number(v) }).catch((err: unknown) => onProblem(message(err)))}
      testId="mesh-max-temp"
    />
  );
}

/** How many answers the host serves at once; a whole number from 1 to 8, anything else goes back. */
function Slots({ onProblem }: { onProblem: (t: string) => void }) {
  const { current } = useSettings();
  if (!current) return null;
  const value = Number(valueOf(SLOTS, current));
  // Keyed by the saved value, so a refused or saved entry shows the record again.
  return <SlotsField key={value} value={value} onProblem={onProblem} />;
}

function SlotsField({ value, onProblem }: { value: number; onProblem: (t: string) => void }) {
  const { t } = useI18n();
  const { patch } = useSettings();
  const [text, setText] = useState(String(value));
  const commit = () => {
    const n = Number(text);
    if (text.trim() !== "" && Number.isInteger(n) && n >= SLOTS_MIN && n <= SLOTS_MAX) {
      if (n !== value) patch({ mesh_slots: n }).catch((err: unknown) => onProblem(message(err)));
    } else {
      setText(String(value));
    }
  };
  return (
    <div className="field" data-setting="mesh_slots">
      <div className="field-text">
        <label htmlFor="mesh-slots">{t("mesh.slots")}</label>
        <p className="field-hint">{t("mesh.slotsHint")}</p>
      </div>
      <input
        id="mesh-slots"
        className="input input-num"
        type="number"
        min={SLOTS_MIN}
        max={SLOTS_MAX}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === "Enter" && commit()}
        data-testid="mesh-slots"
      />
    </div>
  );
}

/** "22-7": both hours below 24 and different; empty shares at any hour. Anything else goes back. */
export function hoursValid(text: string): boolean {
  const m = /^\s*(\d{1,2})\s*-\s*(\d{1,2})\s*$/.exec(text);
  if (!m) return text.trim() === "";
  const [from, to] = [Number(m[1]), Number(m[2])];
  return from < 24 && to < 24 && from !== to;
}

function Hours({ onProblem }: { onProblem: (t: string) => void }) {
  const { current } = useSettings();
  if (!current) return null;
  const value = typeof current.mesh_hours === "string" ? current.mesh_hours : "";
  return <HoursField key={value} value={value} onProblem={onProblem} />;
}

function HoursField({ value, onProblem }: { value: string; onProblem: (t: string) => void }) {
  const { t } = useI18n();
  const { patch } = useSettings();
  const [text, setText] = useState(value);
  const commit = () => {
    if (!hoursValid(text)) return setText(value);
    const next = text.trim() === "" ? "" : text.replace(/\s/g, "");
    if (next !== value) patch({ mesh_hours: next }).catch((err: unknown) => onProblem(message(err)));
  };
  return (
    <div className="field">
      <div className="field-text">
        <label htmlFor="mesh-hours">{t("mesh.hours")}</label>
        <p className="field-hint">{t("mesh.hoursHint")}</p>
      </div>
      <input
        id="mesh-hours"
        className="input"
        value={text}
        placeholder="22-7"
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === "Enter" && commit()}
        data-testid="mesh-hours"
      />
    </div>
  );
}

export function reasonText(t: (key: MessageKey) => string, reason: string): string {
  if (!reason) return t("mesh.reason.none");
  return REASONS.includes(reason) ? t(`mesh.reason.${reason}` as MessageKey) : reason;
}

function HostSection({ host, onProblem }: { host: MeshHost; onProblem: (t: string) => void }) {
  const { t, locale } = useI18n();
  const state = host.offering
    ? host.models.length > 0
      ? t("mesh.offering", host.models.join(", "))
      : t("mesh.offeringNone")
    : t("mesh.notOffering", reasonText(t, host.reason));
  return (
    <Section title={t("mesh.host")}>
      <p data-testid="mesh-offer-state">
        {state}
        {host.detail && <span className="muted"> ({host.detail})</span>}
      </p>
      {host.models.length > 0 && (
        <>
          <h4>{t("mesh.offered")}</h4>
          <ul data-testid="mesh-offered">
            {host.models.map((m) => (
              <li key={m} className="mono">
                {m}
              </li>
            ))}
          </ul>
        </>
      )}
      {host.download && (
        <p data-testid="mesh-download">{t("mesh.download", host.download, formatPercent(locale, host.download_pct))}</p>
      )}
      <dl className="kv" data-testid="mesh-host-counts">
        <div className="kv-row">
          <dt>{t("mesh.chats")}</dt>
          <dd>{host.chats}</dd>
        </div>
        <div className="kv-row">
          <dt>{t("mesh.answers")}</dt>
          <dd>{host.answers}</dd>
        </div>
        <div className="kv-row">
          <dt>{t("mesh.earned")}</dt>
          <dd data-testid="mesh-earned">{euros(host.earned / 1_000_000, locale)}</dd>
        </div>
        <div className="kv-row">
          <dt>{t("mesh.pending")}</dt>
          <dd>{host.pending_receipts}</dd>
        </div>
      </dl>
      <Switch name="mesh_ac_only" label="mesh.acOnly" onProblem={onProblem} />
      <Switch name="mesh_idle_only" label="mesh.idleOnly" onProblem={onProblem} />
      <Hours onProblem={onProblem} />
      <MaxTemp onProblem={onProblem} />
      <Slots onProblem={onProblem} />
      {/* The models this computer offers; none listed means the ones that fit it. */}
      <SettingField entry={catalogued("mesh_models")} />
    </Section>
  );
}

// A node id is 64 hex digits; its start is enough to tell hosts apart at a glance.
const shortId = (id: string) => (id.length > 12 ? `${id.slice(0, 12)}…` : id);

function Purchases({ purchases }: { purchases: MeshPurchase[] }) {
  const { t, locale } = useI18n();
  return (
    <Section title={t("mesh.purchases")}>
      {purchases.length === 0 ? (
        <p className="muted" data-testid="mesh-purchases-none">
          {t("mesh.purchasesNone")}
        </p>
      ) : (
        <table className="table" data-testid="mesh-purchases">
          <thead>
            <tr>
              <th>{t("mesh.purchaseTime")}</th>
              <th>{t("mesh.priceModel")}</th>
              <th>{t("mesh.purchaseHost")}</th>
              <th>{t("mesh.purchaseTokens")}</th>
              <th>{t("mesh.purchaseCost")}</th>
            </tr>
          </thead>
          <tbody>
            {purchases.map((p, i) => (
              <tr key={`${p.at}-${i}`}>
                <td>{new Date(p.at * 1000).toLocaleString(locale)}</td>
                <td>{p.model}</td>
                <td className="mono" title={p.host}>
                  {shortId(p.host)}
                </td>
                <td>
                  {p.prompt} / {p.answer}
                </td>
                <td>{euros(p.cost, locale)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Section>
  );
}

function Prices({ models }: { models: MeshPrice[] }) {
  const { t } = useI18n();
  return (
    <Section title={t("mesh.prices")}>
      {models.length === 0 ? (
        <p className="muted">{t("mesh.pricesNone")}</p>
      ) : (
        <table className="table" data-testid="mesh-prices">
          <thead>
            <tr>
              <th>{t("mesh.priceModel")}</th>
              <th>{t("mesh.priceIn")}</th>
              <th>{t("mesh.priceOut")}</th>
              <th>{t("mesh.providers")}</th>
            </tr>
          </thead>
          <tbody>
            {models.map((m) => (
              <tr key={m.id}>
                <td>{m.name || m.id}</td>
                <td>{m.price_in}</td>
                <td>{m.price_out}</td>
                <td>{m.providers}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Section>
  );
}

/** Poolnet, the compute mesh: this node, buying and sharing with their conditions, the host's state,
 * credit, prices, recent purchases and leaving. */
export default function MeshTab() {
  const { t, locale } = useI18n();
  const { patch } = useSettings();
  const [status, reload] = useCommand(() => api.meshStatus() as Promise<MeshStatus>);
  const [problem, setProblem] = useState("");
  const [left, setLeft] = useState(false);

  const leave = async () => {
    setProblem("");
    try {
      // Sharing off first, so the host loop does not announce again right after the leave.
      await patch({ mesh_offer: false });
      await api.meshLeave();
      setLeft(true);
      reload();
    } catch (err) {
      setProblem(message(err));
    }
  };

  return (
    <div className="tab" data-testid="tab-mesh">
      <p className="muted">{t("mesh.intro")}</p>
      <Loaded value={status} onRetry={reload}>
        {(s) => (
          <>
            <Section title={t("mesh.node")}>
              <p data-testid="mesh-account">{s.signed_in ? t("mesh.signedIn") : t("mesh.signedOut")}</p>
              <dl className="kv">
                <div className="kv-row">
                  <dt>{t("mesh.nodeId")}</dt>
                  <dd className="mono" data-testid="mesh-node-id">{s.id}</dd>
                </div>
                <div className="kv-row">
                  <dt>{t("mesh.spent")}</dt>
                  <dd data-testid="mesh-spent">{euros(s.spent, locale)}</dd>
                </div>
              </dl>
              <Switch name="mesh_use" label="mesh.use" onProblem={setProblem} />
              <Switch name="mesh_verified_only" label="mesh.verifiedOnly" onProblem={setProblem} />
              <Switch name="mesh_offer" label="mesh.offer" onProblem={setProblem} />
            </Section>
            <HostSection host={s.host} onProblem={setProblem} />
            <Prices models={s.models} />
            <Purchases purchases={s.purchases ?? []} />
          </>
        )}
      </Loaded>
      <Section>
        <p className="muted">{t("mesh.leaveHint")}</p>
        <button type="button" className="btn" onClick={() => void leave()}>
          {t("mesh.leave")}
        </button>
        {left && <p data-testid="mesh-left">{t("mesh.left")}</p>}
        {problem && (
          <p className="error" data-testid="mesh-problem">
            {t("mesh.problem", problem)}
          </p>
        )}
      </Section>
      <RestoreDefaults tab="mesh" />
    </div>
  );
}

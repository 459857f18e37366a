import { useState } from "react";
import * as api from "../api/commands";
import { Loaded } from "../components/States";
import { useI18n, type MessageKey } from "../i18n";
import { useSettings } from "../state/settings";
import { useCommand } from "../state/useCommand";
import { Section, TabHeader } from "../settings/parts";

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

export interface MeshStatus {
  host: MeshHost;
  id: string;
  models: MeshPrice[];
  signed_in: boolean;
  spent: number;
  tokens: unknown;
}

const REASONS = ["off", "signed_out", "hours", "battery", "hot", "idle_unknown", "in_use", "no_models", "preparing"];

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

// Credit arrives in millionths of a euro from the host counters; the buyer's total already in euros.
const euros = (value: number, locale: string) =>
  value.toLocaleString(locale, { style: "currency", currency: "EUR", maximumFractionDigits: 4 });

function Switch({ name, label, onProblem }: { name: "mesh_use" | "mesh_offer"; label: MessageKey; onProblem: (t: string) => void }) {
  const { t } = useI18n();
  const { current, patch } = useSettings();
  if (!current) return null;
  return (
    <label className="row">
      <input
        type="checkbox"
        checked={current[name] === true}
        onChange={(e) => patch({ [name]: e.target.checked }).catch((err: unknown) => onProblem(message(err)))}
      />
      {t(label)}
    </label>
  );
}

export function reasonText(t: (key: MessageKey) => string, reason: string): string {
  if (!reason) return t("mesh.reason.none");
  return REASONS.includes(reason) ? t(`mesh.reason.${reason}` as MessageKey) : reason;
}

function HostSection({ host }: { host: MeshHost }) {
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
      {host.download && (
        <p data-testid="mesh-download">{t("mesh.download", host.download, host.download_pct)}</p>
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

/** Poolnet, the compute mesh: this node, the two switches, the host's state, credit and leaving. */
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
      <TabHeader title={t("mesh.title")} />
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
              <Switch name="mesh_offer" label="mesh.offer" onProblem={setProblem} />
            </Section>
            <HostSection host={s.host} />
            <Prices models={s.models} />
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
    </div>
  );
}

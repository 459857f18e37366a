import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import { onCloudEvent } from "../../api/subscriptions";
import { Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { onCloudAction, takeCloudAction } from "../deepLinks";
import { useCommand } from "../../state/useCommand";
import { Section } from "../parts";
import { CloudSyncPanel } from "./CloudSyncPanel";
import { HostedAiPanel } from "./HostedAiPanel";
import { PhoneConfirmAsk } from "./PhoneConfirmAsk";

export interface CloudStatus {
  server: string;
  logged_in: boolean;
  email: string;
  plan: string;
  enabled: boolean;
  sync_home: boolean;
  connected: boolean;
  last_error: string;
  login_code: string | null;
  update_required: boolean;
}

interface Pairing {
  url: string;
  qr_svg: string;
  expires_in: number;
}

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export default function CloudTab() {
  const { t } = useI18n();
  const [loaded, reload] = useCommand(() => api.cloudStatus() as Promise<CloudStatus>);
  const [live, setLive] = useState<CloudStatus | null>(null);
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const [problem, setProblem] = useState("");
  // The link reports every change of its status; the newest one wins over the loaded one.
  useEffect(
    () =>
      onCloudEvent((e) => {
        if (e.kind === "status" && e.status && typeof e.status === "object") setLive(e.status as CloudStatus);
      }),
    [],
  );
  const [tunnelPort, setTunnelPort] = useState<number | null>(null);
  // The confirmation page the login opened, shown too in case no browser came up.
  const [loginUrl, setLoginUrl] = useState("");
  const login = () =>
    act(() =>
      api.cloudLogin().then((url) => {
        setLoginUrl(typeof url === "string" ? url : "");
        return url;
      }),
    );
  // A "velk://login" or "velk://pair" link: sign in, or pair once signed in (else sign in first).
  const [linkAsks, setLinkAsks] = useState(0);
  useEffect(() => onCloudAction(() => setLinkAsks((n) => n + 1)), []);
  const current = live ?? (loaded.state === "ready" ? loaded.data : null);
  useEffect(() => {
    if (!current) return;
    const action = takeCloudAction();
    if (!action) return;
    if (current.logged_in && action === "pair") pair();
    else if (!current.logged_in && !current.login_code) login();
    // Only a new request or the first status acts; later status changes do not repeat it.
  }, [current === null, linkAsks]);
  const pair = () => {
    setProblem("");
    api.cloudPair({ kind: "phone" }).then(
      (p) => setPairing(p as Pairing),
      (err: unknown) => setProblem(message(err)),
    );
  };
  const act = (run: () => Promise<unknown>) => {
    setProblem("");
    run().then(
      (answer) => {
        if (answer && typeof answer === "object" && "logged_in" in answer) setLive(answer as CloudStatus);
        reload();
      },
      (err: unknown) => setProblem(message(err)),
    );
  };
  return (
    <div className="tab" data-testid="tab-cloud">
      <Loaded value={loaded} onRetry={reload}>
        {(first) => {
          const s = live ?? first;
          return (
            <>
              <Section>
                <p>{t("cloud.intro")}</p>
                <p data-testid="cloud-account">
                  {s.logged_in ? t("cloud.signedIn", s.email) : t("cloud.signedOut")}
                  {s.logged_in && <span className="pill">{t("cloud.plan", s.plan)}</span>}
                  <span className="pill" data-testid="cloud-connected">
                    {s.connected ? t("cloud.connected") : t("cloud.disconnected")}
                  </span>
                </p>
                <dl className="kv">
                  <div className="kv-row">
                    <dt>{t("cloud.server")}</dt>
                    <dd className="mono">{s.server}</dd>
                  </div>
                </dl>
                {s.update_required && <p className="error">{t("cloud.updateRequired")}</p>}
                {s.last_error && <p className="muted">{t("cloud.lastError", s.last_error)}</p>}
                {s.login_code && <p data-testid="cloud-code">{t("cloud.loginCode", s.login_code)}</p>}
                {s.login_code && loginUrl && (
                  <p className="mono" data-testid="cloud-login-url">
                    {loginUrl}
                  </p>
                )}
                <div className="row">
                  {!s.logged_in && !s.login_code && (
                    <button type="button" className="btn btn-primary" onClick={login}>
                      {t("cloud.login")}
                    </button>
                  )}
                  {s.login_code && (
                    <button type="button" className="btn" onClick={() => act(() => api.cloudCancelLogin())}>
                      {t("cloud.cancelLogin")}
                    </button>
                  )}
                  {s.logged_in && (
                    <button type="button" className="btn" onClick={() => act(() => api.cloudOpen({ path: "/" }))} data-testid="cloud-open">
                      {t("cloud.openWeb")}
                    </button>
                  )}
                  {s.logged_in && (
                    <button type="button" className="btn" onClick={() => act(() => api.cloudLogout())}>
                      {t("cloud.logout")}
                    </button>
                  )}
                </div>
              </Section>
              {s.logged_in && (
                <Section>
                  <label className="row">
                    <input
                      type="checkbox"
                      checked={s.enabled}
                      onChange={(e) => act(() => api.cloudConfigure({ enabled: e.target.checked, syncHome: s.sync_home }))}
                    />
                    {t("cloud.enabled")}
                  </label>
                  <label className="row">
                    <input
                      type="checkbox"
                      checked={s.sync_home}
                      onChange={(e) => act(() => api.cloudConfigure({ enabled: s.enabled, syncHome: e.target.checked }))}
                    />
                    {t("cloud.syncHome")}
                  </label>
                  <div className="row">
                    <button type="button" className="btn" onClick={() => act(() => api.cloudSyncNow())}>
                      {t("cloud.syncNow")}
                    </button>
                    <button type="button" className="btn" onClick={pair}>
                      {t("cloud.pairPhone")}
                    </button>
                  </div>
                  <PhoneConfirmAsk />
                  {pairing && (
                    <div data-testid="cloud-pairing">
                      {/* The code is drawn by the core from the cloud's pairing address; shown as a picture. */}
                      <img alt={pairing.url} src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(pairing.qr_svg)}`} width={220} />
                      <p className="muted">{t("cloud.pairHint", pairing.expires_in)}</p>
                    </div>
                  )}
                </Section>
              )}
              {s.logged_in && (
                <Section title={t("cloud.tunnel")}>
                  {tunnelPort === null ? (
                    <button
                      type="button"
                      className="btn"
                      onClick={() => {
                        setProblem("");
                        api.cloudSshTunnel().then(
                          (r) => setTunnelPort((r as { port: number }).port),
                          (err: unknown) => setProblem(message(err)),
                        );
                      }}
                    >
                      {t("cloud.tunnelOpen")}
                    </button>
                  ) : (
                    <p className="mono" data-testid="cloud-tunnel">
                      {t("cloud.tunnelPort", tunnelPort)}
                    </p>
                  )}
                </Section>
              )}
              {s.logged_in && <HostedAiPanel plan={s.plan} />}
              {s.logged_in && <CloudSyncPanel />}
              {problem && (
                <p className="error" role="alert" data-testid="cloud-problem">
                  {problem}
                </p>
              )}
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

import { useState } from "react";
import { isUnavailable } from "../../api/bridge";
import * as api from "../../api/commands";
import { ErrorNote, Loaded, Unavailable } from "../../components/States";
import { VelkMark } from "../../components/icons";
import { useI18n } from "../../i18n";
import { useCommand } from "../../state/useCommand";
import { CatalogueSections, RestoreDefaults } from "../catalog/Sections";
import { Section } from "../parts";
import { COMPONENTS, type ComponentKind } from "./components";
import ReportSection from "./ReportSection";
import UpdateSection from "./UpdateSection";

const KIND_LABEL: Record<ComponentKind, "about.kind.native" | "about.kind.frontend" | "about.kind.sandbox" | "about.kind.driver"> = {
  native: "about.kind.native",
  frontend: "about.kind.frontend",
  sandbox: "about.kind.sandbox",
  driver: "about.kind.driver",
};

export default function AboutTab() {
  const { t } = useI18n();
  const [info, reload] = useCommand(() => api.getAppInfo());
  const [noticesUnavailable, setNoticesUnavailable] = useState(false);
  const [asking, setAsking] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const run = async (work: () => Promise<unknown>) => {
    setFailure(null);
    try {
      await work();
    } catch (err) {
      setFailure(err instanceof Error ? err.message : String(err));
    }
  };
  const openNotices = () =>
    api.openThirdPartyNotices().catch((err) => {
      if (isUnavailable(err)) setNoticesUnavailable(true);
    });
  return (
    <div className="tab" data-testid="tab-about">
      <Loaded value={info} onRetry={reload}>
        {(a) => (
          <>
            <div className="about-card">
              <VelkMark size={56} />
              <div>
                <h2 className="about-name">{a.name}</h2>
                <p className="about-tagline">{t("about.tagline")}</p>
                <span className="pill pill-accent" data-testid="app-version">
                  {t("about.version")} {a.version}
                </span>
              </div>
            </div>
            <Section>
              <dl className="kv">
                <div className="kv-row">
                  <dt>{t("about.build")}</dt>
                  <dd>{a.build}</dd>
                </div>
                <div className="kv-row">
                  <dt>{t("about.dataDir")}</dt>
                  <dd className="mono">{a.data_dir}</dd>
                </div>
                <div className="kv-row">
                  <dt>{t("about.workspace")}</dt>
                  <dd className="mono">{a.workspace_dir}</dd>
                </div>
                <div className="kv-row">
                  <dt>{t("about.logFile")}</dt>
                  <dd className="mono">
                    {a.log_file}{" "}
                    <button type="button" className="btn btn-small" onClick={() => void run(() => api.openLogsFolder())} data-testid="open-logs">
                      {t("about.openLogs")}
                    </button>
                  </dd>
                </div>
              </dl>
            </Section>
          </>
        )}
      </Loaded>
      <CatalogueSections tab="about" />
      <UpdateSection />
      <ReportSection />
      <Section title={t("about.components")}>
        <table className="components-table" data-testid="components">
          <thead>
            <tr>
              <th>{t("about.component.name")}</th>
              <th>{t("about.component.version")}</th>
              <th>{t("about.component.licence")}</th>
              <th>{t("about.component.kind")}</th>
            </tr>
          </thead>
          <tbody>
            {COMPONENTS.map((c) => (
              <tr key={c.name}>
                <td>
                  <a href={c.homepage} target="_blank" rel="noreferrer">
                    {c.name}
                  </a>
                </td>
                <td className="mono">{c.version}</td>
                <td>{c.licence}</td>
                <td>{t(KIND_LABEL[c.kind])}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Section>
      {info.state === "ready" && info.data.uninstaller_available && (
        <Section title={t("about.uninstall")}>
          <div className="field">
            <div className="field-text">
              <p className="field-hint">{asking ? t("about.uninstallAsk") : t("about.uninstallHint")}</p>
            </div>
            {asking ? (
              <div className="inline-row">
                <button type="button" className="btn btn-primary" onClick={() => void run(() => api.launchUninstaller())} data-testid="uninstall-yes">
                  {t("about.uninstall")}
                </button>
                <button type="button" className="btn" onClick={() => setAsking(false)}>
                  {t("common.close")}
                </button>
              </div>
            ) : (
              <button type="button" className="btn" onClick={() => setAsking(true)} data-testid="uninstall">
                {t("about.uninstall")}
              </button>
            )}
          </div>
        </Section>
      )}
      {failure && <ErrorNote message={failure} />}
      <Section title={t("about.notices")}>
        <div className="field">
          <div className="field-text">
            <p className="field-hint">{t("about.noticesBody")}</p>
          </div>
          {noticesUnavailable ? (
            <Unavailable compact command="open_third_party_notices" />
          ) : (
            <button type="button" className="btn" onClick={openNotices}>
              {t("common.open")}
            </button>
          )}
        </div>
      </Section>
      <RestoreDefaults tab="about" />
    </div>
  );
}

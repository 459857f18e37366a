// Hosting on Poolnet: the models this computer can offer (installed ones marked, the others to
// download), the cloud's earnings forecast and the host's statistics.
import { useState } from "react";
import * as api from "../../api/commands";
import { ErrorNote, Loaded, failureText } from "../../components/States";
import { useI18n } from "../../i18n";
import type { MeshStatus } from "../../mesh/MeshTab";
import { useCommand } from "../../state/useCommand";
import { ValueView } from "../parts";

/** The cloud's figures as they come: numbers and words of a record, or a failure in the user's words. */
function CloudFigures({ title, load }: { title: string; load: () => Promise<unknown> }) {
  const [value, reload] = useCommand(load);
  return (
    <div className="hosting-figures">
      <h4>{title}</h4>
      <Loaded value={value} onRetry={reload}>
        {(v) => <ValueView value={v} />}
      </Loaded>
    </div>
  );
}

export default function SharedPanel() {
  const { t } = useI18n();
  const [status, reloadStatus] = useCommand(() => api.meshStatus() as Promise<MeshStatus>);
  const [installed, reloadInstalled] = useCommand(() => api.meshInstalled() as Promise<string[]>);
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const download = async (id: string) => {
    setFailure(null);
    try {
      await api.meshDownload({ id });
      setNote(id);
      reloadStatus();
      reloadInstalled();
    } catch (err) {
      setFailure(err instanceof Error ? err.message : String(err));
    }
  };
  const have = installed.state === "ready" && Array.isArray(installed.data) ? installed.data : [];
  return (
    <div className="panel hosting" data-testid="shared-panel">
      <h4>{t("hosting.models")}</h4>
      <Loaded value={status} onRetry={reloadStatus}>
        {(s) =>
          (s.models ?? []).length === 0 ? (
            <p className="field-hint">{s.signed_in ? t("hosting.none") : failureText(t, "not signed in")}</p>
          ) : (
            <ul className="hosting-models" data-testid="hosting-models">
              {s.models.map((m) => (
                <li key={m.id} className="hosting-model">
                  <span className="mono">{m.name || m.id}</span>
                  {have.includes(m.id) ? (
                    <span className="pill pill-ok">{t("hosting.installed")}</span>
                  ) : (
                    <button type="button" className="btn btn-small" onClick={() => void download(m.id)} disabled={!!s.host.download}>
                      {t("hosting.download")}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )
        }
      </Loaded>
      {note && (
        <p className="save-note save-ok" role="status">
          {t("hosting.downloading", note)}
        </p>
      )}
      {failure && <ErrorNote message={failure} />}
      <CloudFigures title={t("hosting.forecast")} load={() => api.meshForecast()} />
      <CloudFigures title={t("hosting.stats")} load={() => api.meshHostStats()} />
    </div>
  );
}

import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import { onUpdateEvent } from "../../api/subscriptions";
import { Toggle } from "../../components/MenuSelect";
import { formatSize, useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { Section, useSave } from "../parts";

export interface UpdateStatus {
  state: string;
  current: string;
  info: { version: string; current: string; notes: string; date: string } | null;
  downloaded: number;
  total: number;
  error: string;
  checked_at: string;
}

function asStatus(v: unknown): UpdateStatus | null {
  return v && typeof v === "object" && typeof (v as UpdateStatus).state === "string" ? (v as UpdateStatus) : null;
}

/** Settings → About: the update check, the offer with its notes, progress, install and skip. */
export default function UpdateSection() {
  const { t, locale } = useI18n();
  const { settings, reload } = useSettings();
  const { save, note } = useSave();
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [failure, setFailure] = useState("");
  // A version the user chose to skip is not offered by itself; the user may still open it.
  const [showSkipped, setShowSkipped] = useState(false);

  useEffect(() => {
    api.getUpdateStatus().then((s) => setStatus(asStatus(s)), () => undefined);
    return onUpdateEvent((e) => setStatus(asStatus(e)));
  }, []);

  const run = (action: () => Promise<unknown>) => {
    setFailure("");
    action().then(
      (s) => setStatus((old) => asStatus(s) ?? old),
      (err: unknown) => setFailure(err instanceof Error ? err.message : String(err)),
    );
  };

  const s = settings.state === "ready" ? settings.data : null;
  const skipped = typeof s?.update_skip_version === "string" ? s.update_skip_version : "";
  const state = status?.state ?? "idle";
  const busy = state === "checking" || state === "downloading" || state === "installing";
  const offer = status?.info ?? null;
  const offerSkipped = offer !== null && offer.version === skipped;
  const checkedAt = status?.checked_at ? new Date(status.checked_at).toLocaleString(locale) : "";

  return (
    <Section title={t("updates.title")} aside={note}>
      <div className="field" data-testid="update-status">
        <div className="field-text">
          {state === "checking" && <p>{t("updates.checking")}</p>}
          {state === "none" && <p>{t("updates.upToDate")}</p>}
          {state === "downloading" && (
            <>
              <p>{t("updates.downloading", status!.total > 0 ? `${formatSize(locale, status!.downloaded)} / ${formatSize(locale, status!.total)}` : formatSize(locale, status!.downloaded))}</p>
              <progress max={status!.total || undefined} value={status!.total ? status!.downloaded : undefined} />
            </>
          )}
          {state === "installing" && <p>{t("updates.installing")}</p>}
          {state === "error" && status?.error && (
            // The core's text was written in the language of its time, and the network's own
            // words are English: the window says it in the user's language, the core's words
            // stay one click away.
            <div className="field-error" role="alert" data-testid="update-error">
              <p>{t("failure.update")}</p>
              <details>
                <summary>{t("failure.details")}</summary>
                <p className="mono">{status.error}</p>
              </details>
            </div>
          )}
          {failure && (
            <p className="field-error" role="alert">
              {failure}
            </p>
          )}
          {checkedAt && <p className="field-hint">{t("updates.checkedAt", checkedAt)}</p>}
        </div>
        <button type="button" className="btn" disabled={busy} onClick={() => run(() => api.checkForUpdate())}>
          {t("updates.check")}
        </button>
      </div>
      {offer && (state === "available" || state === "error") && offerSkipped && !showSkipped && (
        <div className="field" data-testid="update-skipped">
          <p className="field-hint">{t("updates.skipped", offer.version)}</p>
          <button type="button" className="btn" onClick={() => setShowSkipped(true)}>
            {t("updates.showOffer")}
          </button>
        </div>
      )}
      {offer && (state === "available" || state === "error") && (!offerSkipped || showSkipped) && (
        <div className="update-offer" data-testid="update-offer">
          <p>
            <strong>{t("updates.available", offer.version)}</strong>
          </p>
          {offer.notes && (
            <>
              <h4>{t("updates.notes")}</h4>
              <p className="update-notes">{offer.notes}</p>
            </>
          )}
          <div className="row">
            <button type="button" className="btn btn-primary" onClick={() => run(() => api.installUpdate())}>
              {t("updates.install")}
            </button>
            {!offerSkipped && (
              <button type="button" className="btn" onClick={() => run(() => api.skipUpdate({ version: offer.version }).then(() => reload()))}>
                {t("updates.skip")}
              </button>
            )}
          </div>
        </div>
      )}
      {s && (
        <Toggle
          setting="auto_update_check"
          label={t("updates.auto")}
          hint={t("updates.autoHint")}
          checked={s.auto_update_check !== false}
          onChange={(v) => void save({ auto_update_check: v })}
        />
      )}
    </Section>
  );
}

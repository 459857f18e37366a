import { useState } from "react";
import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { Section } from "../parts";

type Preview = { text: string; details: string };

function failureText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/**
 * "Report a problem" in the About tab, which shows exactly what the report holds before the user
 * sends it. (The crash-report switch sits with the other safety settings in Security.)
 */
export default function ReportSection() {
  const { t } = useI18n();
  const [text, setText] = useState("");
  const [preview, setPreview] = useState<Preview | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState("");
  const [sentId, setSentId] = useState<number | null>(null);

  const showPreview = () => {
    setFailure("");
    setSentId(null);
    setBusy(true);
    api
      .problemReportPreview({ text })
      .then(setPreview, (err: unknown) => setFailure(failureText(err)))
      .finally(() => setBusy(false));
  };
  const send = () => {
    setFailure("");
    setBusy(true);
    api
      .problemReportSend({ text })
      .then(
        (id) => {
          setSentId(id);
          setPreview(null);
          setText("");
        },
        (err: unknown) => setFailure(failureText(err)),
      )
      .finally(() => setBusy(false));
  };

  return (
    <Section title={t("reports.title")}>
      <div className="field field-column" data-testid="problem-report">
        <div className="field-text">
          <label htmlFor="problem-text">{t("reports.problem")}</label>
          <p className="field-hint">{t("reports.problemHint")}</p>
        </div>
        <textarea
          id="problem-text"
          className="input"
          rows={4}
          value={text}
          placeholder={t("reports.placeholder")}
          onChange={(e) => {
            setText(e.target.value);
            // What was previewed no longer matches the text.
            setPreview(null);
          }}
        />
        <div className="row">
          <button type="button" className="btn" disabled={busy} onClick={showPreview}>
            {t("reports.preview")}
          </button>
        </div>
        {preview && (
          <div className="report-preview" data-testid="problem-preview">
            <h4>{t("reports.previewTitle")}</h4>
            <p className="field-hint">{t("reports.text")}</p>
            <pre className="mono" data-testid="problem-preview-text">{preview.text}</pre>
            <p className="field-hint">{t("reports.details")}</p>
            <pre className="mono report-details" data-testid="problem-preview-details">{preview.details}</pre>
            <button type="button" className="btn btn-primary" disabled={busy} onClick={send}>
              {busy ? t("reports.sending") : t("reports.send")}
            </button>
          </div>
        )}
        {sentId !== null && (
          <p role="status" data-testid="problem-sent">
            {t("reports.sent", sentId)}
          </p>
        )}
        {failure && (
          <p className="field-error" role="alert">
            {failure}
          </p>
        )}
      </div>
    </Section>
  );
}

// The live desktop's block of the Desktop tab: while it runs, what it shows; while it has not
// started (or stopped with an error), the core's word for that and a control that starts it,
// instead of rows that hold nothing yet.
import { useState } from "react";
import * as api from "../../api/commands";
import { ErrorNote, Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useCommand } from "../../state/useCommand";
import { Section, ValueView } from "../parts";

const STARTABLE = new Set(["stopped", "error"]);

/** The status's fields that hold something; an empty text or a missing value says nothing. */
export function filledFields(status: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(status).filter(([, v]) => v !== null && v !== undefined && v !== "" && !(Array.isArray(v) && v.length === 0)));
}

export function DesktopStatusSection() {
  const { t } = useI18n();
  const [value, reload] = useCommand(() => api.getDesktopStatus() as Promise<Record<string, unknown>>);
  const [starting, setStarting] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const start = async () => {
    setStarting(true);
    setFailure(null);
    try {
      await api.startDesktop();
    } catch (err) {
      setFailure(err instanceof Error ? err.message : String(err));
    } finally {
      setStarting(false);
      reload();
    }
  };
  return (
    <Section title={t("desktop.title")}>
      <Loaded value={value} onRetry={reload}>
        {(status) => {
          const state = typeof status.state === "string" ? status.state : "";
          const message = typeof status.message === "string" && status.message ? status.message : t("desktop.stopped");
          if (!STARTABLE.has(state) && !starting) return <div data-testid="desktop-status"><ValueView value={filledFields(status)} /></div>;
          return (
            <div data-testid="desktop-status" data-state={state}>
              <p>{message}</p>
              <p className="field-hint">{t("desktop.stoppedBody")}</p>
              <button type="button" className="btn btn-small btn-primary" disabled={starting} onClick={() => void start()} data-testid="desktop-status-start">
                {starting ? t("desktop.starting") : t("desktop.start")}
              </button>
              {failure && <ErrorNote message={failure} />}
            </div>
          );
        }}
      </Loaded>
    </Section>
  );
}

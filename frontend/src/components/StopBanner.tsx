import { useEffect, useState } from "react";
import { onEmergencyStop } from "../api/subscriptions";
import { stopOutcome, type StopOutcome } from "../chat/run";
import { useI18n } from "../i18n";
import { AlertIcon } from "./icons";

/** A line under the title bar, in every view, once the core reports that the emergency stop is done. */
export function StopBanner() {
  const { t } = useI18n();
  const [outcome, setOutcome] = useState<StopOutcome | null>(null);
  useEffect(
    () =>
      onEmergencyStop((e) => {
        const done = stopOutcome(e);
        if (done) setOutcome(done);
      }),
    [],
  );
  if (!outcome) return null;
  return (
    <div className="banner" role="status" data-testid="stop-banner">
      <AlertIcon size={16} />
      <span>
        {outcome.survivors > 0
          ? t("agent.stoppedSurvivors", String(outcome.code), String(outcome.processes), String(outcome.survivors))
          : t("agent.stopped", String(outcome.code), String(outcome.processes))}
      </span>
      <button type="button" className="link-btn" onClick={() => setOutcome(null)}>
        {t("common.close")}
      </button>
    </div>
  );
}

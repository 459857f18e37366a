import { useEffect, useState } from "react";
import { onEmergencyStop } from "../api/subscriptions";
import { stopOutcome, type StopOutcome } from "../chat/run";
import { useI18n, type Translate } from "../i18n";
import { AlertIcon } from "./icons";

/** What the stop did: a survivor only when one did, then what it ended (or that nothing ran). The
 * stop ends processes; it changes no file, so there is nothing else to tell. */
export function stopLine(t: Translate, o: StopOutcome): string {
  const ended: string[] = [];
  if (o.task) ended.push(t("agent.stoppedTask"));
  if (o.code === 1) ended.push(t("agent.stoppedCodeOne"));
  if (o.code > 1) ended.push(t("agent.stoppedCode", String(o.code)));
  if (o.processes === 1) ended.push(t("agent.stoppedProcessOne"));
  if (o.processes > 1) ended.push(t("agent.stoppedProcesses", String(o.processes)));
  if (o.session) ended.push(t("agent.stoppedSession"));
  const list = ended.join(t("agent.stoppedSep"));
  if (o.survivors > 0) {
    return ended.length > 0
      ? t("agent.stoppedSurvivorsEnded", String(o.survivors), list)
      : t("agent.stoppedSurvivors", String(o.survivors));
  }
  return ended.length > 0 ? t("agent.stoppedEnded", list) : t("agent.stoppedNothing");
}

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
      <span>{stopLine(t, outcome)}</span>
      <button type="button" className="link-btn" onClick={() => setOutcome(null)}>
        {t("common.close")}
      </button>
    </div>
  );
}

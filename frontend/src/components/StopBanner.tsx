import { useEffect, useState } from "react";
import { onEmergencyStop } from "../api/subscriptions";
import { stopOutcome, type StopOutcome } from "../chat/run";
import { isOne, useI18n, type I18nValue, type MessageKey } from "../i18n";
import { AlertIcon } from "./icons";

/** What the stop did: a survivor only when one did, then every part it ended (or that nothing
 * ran), each count in the language's singular or plural form. The stop ends processes; it changes
 * no file, so there is nothing else to tell. */
export function stopLine(i18n: Pick<I18nValue, "locale" | "t">, o: StopOutcome): string {
  const { t, locale } = i18n;
  const form = (n: number, one: MessageKey, other: MessageKey) => (isOne(locale, n) ? one : other);
  const ended: string[] = [];
  if (o.task) ended.push(t("agent.stoppedTask"));
  if (o.code > 0) ended.push(t(form(o.code, "agent.stoppedCodeOne", "agent.stoppedCode"), String(o.code)));
  if (o.processes > 0)
    ended.push(t(form(o.processes, "agent.stoppedProcessOne", "agent.stoppedProcesses"), String(o.processes)));
  if (o.session) ended.push(t("agent.stoppedSession"));
  const list = ended.join(t("agent.stoppedSep"));
  if (o.survivors > 0) {
    const n = String(o.survivors);
    return ended.length > 0
      ? t(form(o.survivors, "agent.stoppedSurvivorsEndedOne", "agent.stoppedSurvivorsEnded"), n, list)
      : t(form(o.survivors, "agent.stoppedSurvivorsOne", "agent.stoppedSurvivors"), n);
  }
  return ended.length > 0 ? t("agent.stoppedEnded", list) : t("agent.stoppedNothing");
}

/** A line under the title bar, in every view, once the core reports that the emergency stop is done. */
export function StopBanner() {
  const i18n = useI18n();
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
      <span>{stopLine(i18n, outcome)}</span>
      <button type="button" className="link-btn" onClick={() => setOutcome(null)}>
        {i18n.t("common.close")}
      </button>
    </div>
  );
}

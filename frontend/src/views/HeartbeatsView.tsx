import { useEffect } from "react";
import * as api from "../api/commands";
import { onHeartbeatEvent } from "../api/subscriptions";
import type { Heartbeat } from "../api/types";
import { EmptyState, Loaded } from "../components/States";
import { PulseIcon } from "../components/icons";
import { useI18n, type Translate } from "../i18n";
import { useCommand } from "../state/useCommand";

export function scheduleText(h: Heartbeat, t: Translate): string {
  const s = h.schedule;
  if (s?.kind === "interval" && typeof s.minutes === "number") return t("heartbeats.every", s.minutes);
  if (s?.kind === "weekly" && typeof s.time === "string") return t("heartbeats.weekly", s.time);
  return "";
}

export function HeartbeatsView() {
  const { t, locale } = useI18n();
  const [list, reload] = useCommand(() => api.listHeartbeats());
  useEffect(() => onHeartbeatEvent(() => reload()), [reload]);
  return (
    <section className="page" data-testid="heartbeats-view">
      <header className="page-head">
        <h1>{t("heartbeats.title")}</h1>
      </header>
      <div className="page-body">
        <Loaded value={list} onRetry={reload}>
          {(items) =>
            items.length === 0 ? (
              <EmptyState icon={<PulseIcon size={26} />} title={t("heartbeats.empty")} body={t("heartbeats.emptyBody")} />
            ) : (
              <ul className="rows">
                {items.map((h) => (
                  <li key={h.id} className="row">
                    <div className="row-main">
                      <span className="row-title">{h.name}</span>
                      <span className="row-sub">
                        {scheduleText(h, t)}
                        {h.last_run ? " · " + t("heartbeats.lastRun", new Date(h.last_run).toLocaleString(locale, { dateStyle: "short", timeStyle: "short" })) : ""}
                      </span>
                    </div>
                    <span className={"pill " + (h.enabled ? "pill-ok" : "pill-muted")}>{h.enabled ? t("common.on") : t("common.off")}</span>
                  </li>
                ))}
              </ul>
            )
          }
        </Loaded>
      </div>
    </section>
  );
}

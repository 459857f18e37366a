// The memory upkeep: its status (kept current by "memory-event"), a run by hand, and undo.
import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import { onMemoryEvent } from "../../api/subscriptions";
import { ErrorNote, Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useCommand } from "../../state/useCommand";
import { Section } from "../parts";
import { canUndo, formatTime, reportCounts, statusFromEvent, type UpkeepStatus } from "./logic";
import { useMemoryTexts } from "./texts";

export function UpkeepPanel() {
  const m = useMemoryTexts();
  const { locale } = useI18n();
  const [loaded, reload] = useCommand(() => api.getMemoryUpkeepStatus() as Promise<UpkeepStatus>);
  const [live, setLive] = useState<UpkeepStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const vault = loaded.state === "ready" ? loaded.data.vault : null;
  useEffect(
    () =>
      onMemoryEvent((e) => {
        const s = statusFromEvent(e, vault);
        if (s) setLive(s);
      }),
    [vault],
  );
  const act = (p: Promise<unknown>, after?: (v: unknown) => void) =>
    p.then(
      (v) => {
        setFailure(null);
        after?.(v);
        reload();
      },
      (err) => setFailure(err instanceof Error ? err.message : String(err)),
    );

  return (
    <Section title={m("upkeepTitle")}>
      <p className="field-hint">{m("upkeepHint")}</p>
      <Loaded value={loaded} onRetry={reload}>
        {(first) => {
          const s = live && live.vault === first.vault ? live : first;
          const r = s.report;
          return (
            <div data-testid="memory-upkeep">
              {s.running && <p className="pill pill-running">{m("running")}</p>}
              {s.error && <ErrorNote message={s.error} />}
              {failure && <ErrorNote message={failure} />}
              <dl className="kv">
                <div className="kv-row">
                  <dt>{m("lastRun")}</dt>
                  <dd>{formatTime(s.last_run, locale) ?? m("never")}</dd>
                </div>
                {r && (
                  <>
                    <div className="kv-row">
                      <dt>{m("summary")}</dt>
                      <dd>
                        {r.summary || "—"} {r.undone && <span className="pill pill-muted">{m("undone")}</span>}
                      </dd>
                    </div>
                    <div className="kv-row">
                      <dt>{m("model")}</dt>
                      <dd>{r.model || "—"}</dd>
                    </div>
                    <div className="kv-row">
                      <dt>{m("backup")}</dt>
                      <dd className="mono">{r.backup}</dd>
                    </div>
                  </>
                )}
              </dl>
              {r && <p className="field-hint" data-testid="memory-upkeep-counts">{m("counts", ...reportCounts(r))}</p>}
              <div className="panel-actions">
                <button type="button" className="btn btn-primary" disabled={s.running} onClick={() => act(api.runMemoryUpkeep())}>
                  {m("runNow")}
                </button>
                <button type="button" className="btn" disabled={!canUndo(s)} onClick={() => act(api.undoMemoryUpkeep(), (v) => setLive(v as UpkeepStatus))}>
                  {m("undo")}
                </button>
              </div>
            </div>
          );
        }}
      </Loaded>
    </Section>
  );
}

// The card above the chat when the user comes back after a while: what happened meanwhile
// (tasks, heartbeats, questions, …) from the activity log, a short summary on request, and the
// log marked as seen once the user has read it. When the user left and came back is LogWatch's to
// tell (it runs whatever page shows), so the card holds only what happened while they were away.
import { useCallback, useEffect, useState } from "react";
import * as api from "../api/commands";
import type { ActivityEntry } from "../api/types";
import { ErrorNote } from "../components/States";
import { countText, useI18n } from "../i18n";
import { useOptionalSettings } from "../state/settings";
import { awayEntries, onReturn, releaseSeen, takePendingReturn } from "./LogWatch";
import { StatusPill } from "../views/ChatView";

/** When this page opened: what happened before it, after the seen mark, happened with no window
 *  shown. What happens while the page shows counts only once the window was hidden meanwhile. */
const PAGE_OPENED = Date.now();

export { awayEntries };

/** One line of the card: a heartbeat's runs make one line with their count and the last outcome. */
export interface AwayLine {
  key: string;
  title: string;
  kind: string;
  status: string;
  count: number;
}

export function awayLines(entries: ActivityEntry[]): AwayLine[] {
  const lines: AwayLine[] = [];
  const byHeartbeat = new Map<string, AwayLine>();
  for (const e of entries) {
    const group = e.kind === "heartbeat" ? `hb:${e.chat || e.title}` : null;
    const found = group ? byHeartbeat.get(group) : undefined;
    if (found) {
      found.count += 1;
      found.status = e.status;
      found.title = e.title || found.title;
      continue;
    }
    const line = { key: e.id, title: e.title || e.kind, kind: e.kind, status: e.status, count: 1 };
    if (group) byHeartbeat.set(group, line);
    lines.push(line);
  }
  return lines;
}

/** The log keeps a question as it was asked ("waiting"); by the time the card shows, it may be
 *  answered, so the card says it was asked rather than that it still waits. */
function LineStatus({ line }: { line: AwayLine }) {
  const { t } = useI18n();
  if (line.kind === "question") return <span className="pill pill-status pill-asking">{t("away.asked")}</span>;
  return <StatusPill status={line.status} />;
}

export function AwayCard() {
  const i18n = useI18n();
  const { t } = i18n;
  const current = useOptionalSettings()?.current ?? null;
  const enabled = current?.away_summary !== false;
  const minutes = typeof current?.away_minutes === "number" ? current.away_minutes : 10;
  const [entries, setEntries] = useState<ActivityEntry[]>([]);
  const [summary, setSummary] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const show = useCallback(
    (answer: unknown, awaySince: number | null) => {
      const fresh = awayEntries(answer, awaySince, minutes, Date.now(), PAGE_OPENED);
      if (fresh.length > 0) {
        setEntries(fresh);
        setSummary(null);
      }
    },
    [minutes],
  );

  const look = useCallback(
    async (awaySince: number | null, answer?: unknown) => {
      try {
        show(answer ?? (await api.activitySince({ since: 0 })), awaySince);
      } catch {
        // No log, no card.
      }
    },
    [show],
  );

  // On opening: what came before the window opened, or the absence that ended while another page
  // showed (read afresh: the log may have moved on since); then every later return.
  useEffect(() => {
    if (!enabled) return;
    void look(takePendingReturn()?.since ?? null);
    return onReturn((r) => void look(r.since, r.answer));
  }, [enabled, look]);

  if (!enabled || entries.length === 0) return null;

  const summarise = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const text = await api.activitySummary({ entries });
      setSummary(typeof text === "string" ? text : "");
    } catch (err) {
      setFailure(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  const done = () => {
    const at = Math.max(...entries.map((e) => e.ts));
    // What it listed was read: the seen mark may pass it now (LogWatch held it until here).
    releaseSeen();
    api.activitySeen({ at }).catch(() => undefined);
    setEntries([]);
    setSummary(null);
  };

  return (
    <section className="away-card" aria-label={t("away.title")} data-testid="away-card">
      <h2 className="away-title">{t("away.title")}</h2>
      <ul className="away-list">
        {awayLines(entries)
          .slice(-6)
          .map((line) => (
            <li key={line.key} data-kind={line.kind}>
              <span>{line.title}</span>
              {line.count > 1 && <span className="muted"> · {countText(i18n, line.count, "away.runsOne", "away.runs")}</span>} <LineStatus line={line} />
            </li>
          ))}
      </ul>
      {summary && (
        <p className="away-summary" data-testid="away-summary">
          {summary}
        </p>
      )}
      {failure && <ErrorNote message={failure} />}
      <div className="inline-row">
        {!summary && (
          <button type="button" className="btn btn-small" disabled={busy} onClick={() => void summarise()} data-testid="away-summarise">
            {busy ? t("away.summarising") : t("away.summarise")}
          </button>
        )}
        <button type="button" className="btn btn-small btn-primary" onClick={done} data-testid="away-seen">
          {t("away.seen")}
        </button>
      </div>
    </section>
  );
}

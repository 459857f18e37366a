// The card above the chat when the user comes back after a while: what happened meanwhile
// (tasks, heartbeats, questions, …) from the activity log, a short summary on request, and the
// runs marked read once the user has read them. What the absence left to be read is LogWatch's to
// tell (it runs whatever page shows, and the core keeps the list across reloads and restarts), so
// the card shows the same runs whenever the chat shows, until the user says "Got it".
import { useState } from "react";
import * as api from "../api/commands";
import { ErrorNote } from "../components/States";
import { countText, useI18n } from "../i18n";
import type { ActivityEntry } from "../api/types";
import { useOptionalSettings } from "../state/settings";
import { awayEntries, readUnread, useUnread } from "./LogWatch";
import { StatusPill } from "../views/ChatView";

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
  const entries = useUnread() ?? [];
  // The summary belongs to the runs it summed up: a list that changed asks for a new one.
  const [summary, setSummary] = useState<{ of: string; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  if (!enabled || entries.length === 0) return null;
  const listed = entries.map((e) => e.id).join(" ");
  const shownSummary = summary && summary.of === listed ? summary.text : null;

  const summarise = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const text = await api.activitySummary({ entries });
      setSummary({ of: listed, text: typeof text === "string" ? text : "" });
    } catch (err) {
      setFailure(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  const done = () => {
    setSummary(null);
    setFailure(null);
    void readUnread();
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
      {shownSummary && (
        <p className="away-summary" data-testid="away-summary">
          {shownSummary}
        </p>
      )}
      {failure && <ErrorNote message={failure} />}
      <div className="inline-row">
        {!shownSummary && (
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

// The card above the chat when the user comes back after a while: what happened meanwhile
// (tasks, heartbeats, questions, …) from the activity log, a short summary on request, and the
// log marked as seen once the user has read it. Away means the window was hidden or the computer
// had no input for a while; leaving either way marks what was there as seen, and so does watching:
// what ends while the window shows and the user is at the computer, and what the log holds when
// the window is closed. So the card holds only what happened while the user was away.
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../api/commands";
import { onAgentEvent, onHeartbeatEvent } from "../api/subscriptions";
import type { ActivityEntry } from "../api/types";
import { ErrorNote } from "../components/States";
import { useI18n } from "../i18n";
import { useOptionalSettings } from "../state/settings";
import { setCloseMark } from "./closeMark";
import { StatusPill } from "../views/ChatView";
import { activityEntries } from "../views/TasksView";

const MINUTE = 60_000;

/** Time without mouse or keyboard input after which the user counts as away from the computer,
 *  as long as the mesh waits before it takes the computer for unused. */
export const IDLE_AWAY_MS = 5 * MINUTE;
/** How often the shown window reads the computer's idle time: a return shows within this. */
export const IDLE_LOOK_MS = 30_000;

/** When this page opened: what happened before it, after the seen mark, happened with no window
 *  shown. What happens while the page shows counts only once the window was hidden meanwhile. */
const PAGE_OPENED = Date.now();

/**
 * What the card lists for the log's answer: the entries after its seen mark, oldest first, when
 * the user has been away at least `minutes`: since `awaySince` (the window was hidden), or, with
 * no window shown before (`awaySince` null), since the seen mark and only for what happened before
 * the window opened (`openedAt`); nothing otherwise.
 */
export function awayEntries(answer: unknown, awaySince: number | null, minutes: number, now: number, openedAt = Infinity): ActivityEntry[] {
  const seen = Number((answer as { seen?: unknown } | null)?.seen ?? 0) || 0;
  if (now - (awaySince ?? seen) < minutes * MINUTE) return [];
  return activityEntries(answer)
    .filter((e) => typeof e.ts === "number" && e.ts > seen && (awaySince !== null ? e.ts >= awaySince : e.ts < openedAt))
    .sort((a, b) => a.ts - b.ts);
}

/** One reading of the computer's idle time (`idle_ms` of the log's answer; null where the
 *  computer cannot tell): `idleSince` is when the user left the computer, null while they are
 *  there; `back` is when the absence that this reading ends began. */
export function idleStep(idleSince: number | null, idleMs: unknown, now: number): { idleSince: number | null; back: number | null } {
  if (typeof idleMs !== "number" || !Number.isFinite(idleMs) || idleMs < 0) return { idleSince, back: null };
  if (idleMs >= IDLE_AWAY_MS) return { idleSince: idleSince ?? now - idleMs, back: null };
  return { idleSince: null, back: idleSince };
}

/** Up to when the log counts as watched at one reading with the window shown: until the user's last
 *  input while they are at the computer (until now where the computer cannot tell its idle time);
 *  null while they are away from it. */
export function watchedUntil(idleMs: unknown, now: number): number | null {
  if (typeof idleMs !== "number" || !Number.isFinite(idleMs) || idleMs < 0) return now;
  return idleMs >= IDLE_AWAY_MS ? null : now - idleMs;
}

/** The start of the absence that ends now: the earlier of leaving the window and leaving the computer. */
export function awayStart(hiddenAt: number | null, idleSince: number | null): number | null {
  if (hiddenAt === null) return idleSince;
  if (idleSince === null) return hiddenAt;
  return Math.min(hiddenAt, idleSince);
}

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
  const { t } = useI18n();
  const current = useOptionalSettings()?.current ?? null;
  const enabled = current?.away_summary !== false;
  const minutes = typeof current?.away_minutes === "number" ? current.away_minutes : 10;
  const [entries, setEntries] = useState<ActivityEntry[]>([]);
  const [summary, setSummary] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // When the user hid the window, and when they left the computer (no input for a while).
  const hiddenAt = useRef<number | null>(null);
  const idleSince = useRef<number | null>(null);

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
    async (awaySince: number | null) => {
      try {
        show(await api.activitySince({ since: 0 }), awaySince);
      } catch {
        // No log, no card.
      }
    },
    [show],
  );

  // Leaving, either way: what the log held until then happened with the user there. So did what
  // it holds while the window shows and the user is at the computer.
  const left = useCallback((at: number) => api.activitySeen({ at }).then(
    () => undefined,
    () => undefined,
  ), []);

  useEffect(() => {
    if (!enabled) return;
    void look(null);
    const onVisibility = () => {
      if (document.visibilityState === "hidden") {
        const now = Date.now();
        hiddenAt.current = now;
        // Already away from the computer: the log stays seen up to when the user left it.
        if (idleSince.current === null) void left(now);
      } else if (hiddenAt.current !== null) {
        const since = awayStart(hiddenAt.current, idleSince.current);
        hiddenAt.current = null;
        idleSince.current = null;
        void look(since);
      }
    };
    // While the window shows, the computer's idle time tells whether the user is still there; runs
    // that end meanwhile are watched, and marked so as they come.
    let reading = false;
    let again = false;
    const readIdle = async (): Promise<void> => {
      if (document.visibilityState === "hidden") return;
      if (reading) {
        again = true;
        return;
      }
      reading = true;
      try {
        const answer = await api.activitySince({ since: 0 });
        const now = Date.now();
        const idleMs = (answer as { idle_ms?: unknown } | null)?.idle_ms;
        const was = idleSince.current;
        const step = idleStep(was, idleMs, now);
        idleSince.current = step.idleSince;
        if (was === null && step.idleSince !== null) void left(step.idleSince);
        else if (step.back !== null) show(answer, step.back);
        else if (was === null) {
          const until = watchedUntil(idleMs, now);
          if (until !== null && activityEntries(answer).some((e) => e.ts <= until)) await left(until);
        }
      } catch {
        // No reading: the next one tells.
      } finally {
        reading = false;
        if (again) {
          again = false;
          void readIdle();
        }
      }
    };
    const timer = window.setInterval(() => void readIdle(), IDLE_LOOK_MS);
    const offRuns = onHeartbeatEvent(() => void readIdle());
    const offAgent = onAgentEvent((e) => {
      if (e.kind === "status") void readIdle();
    });
    document.addEventListener("visibilitychange", onVisibility);
    const closing = async () => {
      if (document.visibilityState !== "hidden" && idleSince.current === null) await left(Date.now());
    };
    const unsetCloseMark = setCloseMark(closing);
    return () => {
      window.clearInterval(timer);
      offRuns();
      offAgent();
      document.removeEventListener("visibilitychange", onVisibility);
      unsetCloseMark();
    };
  }, [enabled, look, left, show]);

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
              {line.count > 1 && <span className="muted"> · {t("away.runs", line.count)}</span>} <LineStatus line={line} />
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

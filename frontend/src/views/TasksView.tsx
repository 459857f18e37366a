import { useEffect, useRef, useState } from "react";
import * as api from "../api/commands";
import type { ActivityEntry } from "../api/types";
import { onAgentEvent, onHeartbeatEvent } from "../api/subscriptions";
import { EmptyState, Loaded } from "../components/States";
import { ListIcon } from "../components/icons";
import { useI18n } from "../i18n";
import { Cost } from "../components/Cost";
import { useCommand, type Loadable } from "../state/useCommand";
import { useModelText } from "../models/texts";
import { StatusPill } from "./ChatView";
import { useSeenMarks, useUnread } from "../chat/LogWatch";

export function activityEntries(answer: unknown): ActivityEntry[] {
  if (Array.isArray(answer)) return answer as ActivityEntry[];
  const entries = (answer as { entries?: unknown } | null)?.entries;
  return Array.isArray(entries) ? (entries as ActivityEntry[]) : [];
}

/**
 * The activity log keeps a question as it was asked ("waiting") and never changes it. A question
 * still waits only while the agent asks in that chat and it is that chat's newest question; any
 * other is shown as asked.
 */
export function openQuestionIds(list: ActivityEntry[], askingChat: string | null): Set<string> {
  const open = new Set<string>();
  if (!askingChat) return open;
  const newest = list.filter((e) => e.kind === "question" && e.chat === askingChat).sort((a, b) => b.ts - a.ts)[0];
  if (newest) open.add(newest.id);
  return open;
}

/** The page's rows: every entry the log keeps, seen or not (newest first), each marked new when it
 *  came after the time up to which the user has seen the log or is still to be read (what an
 *  absence left: `unread`, else the list the log's answer carries). */
export function taskRows(answer: unknown, unread?: ReadonlySet<string>): { entry: ActivityEntry; isNew: boolean }[] {
  const seen = Number((answer as { seen?: unknown } | null)?.seen ?? 0) || 0;
  const listed = (answer as { unread?: unknown } | null)?.unread;
  const toRead = unread ?? new Set(Array.isArray(listed) ? listed.filter((id): id is string => typeof id === "string") : []);
  return activityEntries(answer)
    .map((entry) => ({ entry, isNew: (typeof entry.ts === "number" && entry.ts > seen) || toRead.has(entry.id) }))
    .sort((a, b) => b.entry.ts - a.entry.ts);
}

export function TasksView({ onOpenChat }: { onOpenChat: (id: string) => void }) {
  const { t, locale } = useI18n();
  const mt = useModelText();
  // The whole log, not only what is new since the seen mark: having seen a task does not end it.
  // What is still to be read as the window knows it now (the log's own list until it does).
  const unread = useUnread();
  const toRead = unread ? new Set(unread.map((e) => e.id)) : undefined;
  const [answer, reload] = useCommand(() => api.listActivity());
  const rows: Loadable<ReturnType<typeof taskRows>> = answer.state === "ready" ? { state: "ready", data: taskRows(answer.data, toRead) } : answer;
  // The window marked the log seen since the page opened: the marks follow.
  const marks = useSeenMarks();
  const marksAtOpen = useRef(marks);
  useEffect(() => {
    if (marks !== marksAtOpen.current) reload();
  }, [marks, reload]);
  const [askingChat, setAskingChat] = useState<string | null>(null);
  useEffect(() => {
    api.getAgentState().then(
      (s) => setAskingChat(s?.status === "asking" ? s.chat || null : null),
      () => undefined,
    );
    const a = onAgentEvent((e) => {
      if (e.kind !== "status") return;
      const s = e.data as { status?: string; chat?: string } | null;
      setAskingChat(s?.status === "asking" ? s.chat || null : null);
      reload();
    });
    const b = onHeartbeatEvent(() => reload());
    return () => {
      a();
      b();
    };
  }, [reload]);
  return (
    <section className="page" data-testid="tasks-view">
      <header className="page-head">
        <h1>{t("tasks.title")}</h1>
      </header>
      <div className="page-body">
        <Loaded value={rows} onRetry={reload}>
          {(list) => {
            if (list.length === 0) return <EmptyState icon={<ListIcon size={26} />} title={t("tasks.empty")} body={t("tasks.emptyBody")} />;
            const open = openQuestionIds(
              list.map((r) => r.entry),
              askingChat,
            );
            return (
              <ul className="rows" data-testid="task-rows">
                {list.map(({ entry: e, isNew }) => (
                  <li key={e.id} className="row" data-new={isNew || undefined}>
                    <button type="button" className="row-main" disabled={!e.chat} onClick={() => e.chat && onOpenChat(e.chat)}>
                      <span className="row-title">{e.title || e.kind}</span>
                      <span className="row-sub">
                        {new Date(e.ts).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" })}
                        {typeof e.cost === "number" && e.cost > 0 && (
                          <>
                            {" · "}
                            <Cost usd={e.cost} assumed={e.cost_assumed === true} />
                          </>
                        )}
                      </span>
                    </button>
                    {isNew && (
                      <span className="pill pill-accent" data-testid="task-new">
                        {t("tasks.new")}
                      </span>
                    )}
                    {e.kind === "question" && e.status === "waiting" && !open.has(e.id) ? (
                      <span className="pill pill-status pill-asked" data-testid="run-status">
                        {mt("asked")}
                      </span>
                    ) : (
                      <StatusPill status={e.status} />
                    )}
                  </li>
                ))}
              </ul>
            );
          }}
        </Loaded>
      </div>
    </section>
  );
}

// Watching the activity log while the window is open, whatever page it shows (chat, Tasks, Code,
// …): what ends while the window shows and the user is at the computer is marked seen as it ends;
// leaving (hiding the window, or no input for a while) marks what was there until then; coming
// back decides what the absence left to be read. Those runs go on the core's list of what is
// still to be read, which the away card lists ("While you were away") and the Tasks page marks
// "New", on every page, after a reload and after a restart, until the user reads the card; the
// seen time meanwhile follows what the user watches. A quit that does not pass through the page
// is the core's to mark.
import { useEffect, useRef, useSyncExternalStore } from "react";
import * as api from "../api/commands";
import type { ActivityEntry } from "../api/types";
import { onAgentEvent, onHeartbeatEvent } from "../api/subscriptions";
import { useOptionalSettings } from "../state/settings";
import { setCloseMark } from "./closeMark";
import { activityEntries } from "../views/TasksView";

const MINUTE = 60_000;

/** Time without mouse or keyboard input after which the user counts as away from the computer,
 *  as long as the mesh waits before it takes the computer for unused. */
export const IDLE_AWAY_MS = 5 * MINUTE;
/** How often the shown window reads the computer's idle time: a return shows within this. */
export const IDLE_LOOK_MS = 30_000;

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

/**
 * What an absence leaves to be read, from the log's answer: the entries after its seen mark, oldest
 * first, when the user has been away at least `minutes`: since `awaySince` (the window was hidden
 * or the computer left), or, with no window shown before (`awaySince` null), since the seen mark
 * and only for what happened before the window opened (`openedAt`); nothing otherwise.
 */
export function awayEntries(answer: unknown, awaySince: number | null, minutes: number, now: number, openedAt = Infinity): ActivityEntry[] {
  const seen = Number((answer as { seen?: unknown } | null)?.seen ?? 0) || 0;
  if (now - (awaySince ?? seen) < minutes * MINUTE) return [];
  return activityEntries(answer)
    .filter((e) => typeof e.ts === "number" && e.ts > seen && (awaySince !== null ? e.ts >= awaySince : e.ts < openedAt))
    .sort((a, b) => a.ts - b.ts);
}

/** The core's list of what is still to be read, as the log's answer carries it (entries, or ids). */
export function unreadOf(answer: unknown): ActivityEntry[] {
  const list = (answer as { unread?: unknown } | null)?.unread;
  return Array.isArray(list) ? list.filter((e): e is ActivityEntry => !!e && typeof e === "object" && typeof (e as ActivityEntry).id === "string") : [];
}

/** Two lists as one, each entry once, oldest first. */
export function joinEntries(a: ActivityEntry[], b: ActivityEntry[]): ActivityEntry[] {
  const byId = new Map<string, ActivityEntry>();
  for (const e of [...a, ...b]) byId.set(e.id, e);
  return [...byId.values()].sort((x, y) => x.ts - y.ts);
}

// What is still to be read, as this page knows it: null until the first reading of the log has
// told it (the core's list joined with what happened while no window showed). Every change goes to
// the core with the seen mark it comes with, in one call.
let unread: ActivityEntry[] | null = null;
// Counts the marks sent, so a page that shows which runs are new reads the log again after one.
let marks = 0;
const listeners = new Set<() => void>();
const tell = () => listeners.forEach((l) => l());

function subscribe(fn: () => void) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** What the user has still to read (oldest first), null while the page does not know it yet. */
export function useUnread(): ActivityEntry[] | null {
  return useSyncExternalStore(subscribe, () => unread);
}

/** Changes whenever the page marked the log seen: a reason to read the marks "New" again. */
export function useSeenMarks(): number {
  return useSyncExternalStore(subscribe, () => marks);
}

function send(at: number, list?: ActivityEntry[]): Promise<void> {
  return api.activitySeen(list ? { at, unread: list.map((e) => e.id) } : { at }).then(
    () => {
      marks += 1;
      tell();
    },
    () => undefined,
  );
}

/** The user read the card ("Got it"): nothing is left to read up to the newest run it listed. */
export function readUnread(): Promise<void> {
  const list = unread ?? [];
  unread = [];
  tell();
  const at = list.length > 0 ? Math.max(...list.map((e) => e.ts)) : 0;
  return send(at, []);
}

/** Mounted once beside the pages: watches the log while the away card is switched on. */
export function LogWatch() {
  const current = useOptionalSettings()?.current ?? null;
  const enabled = current?.away_summary !== false;
  const minutes = useRef(10);
  minutes.current = typeof current?.away_minutes === "number" ? current.away_minutes : 10;

  useEffect(() => {
    if (!enabled) return;
    const openedAt = Date.now();
    // The page learns the list afresh from its first reading.
    unread = null;
    tell();
    // An absence whose runs a reading has still to decide: the first one is what came before the
    // page opened (since null). Until it is decided the seen mark stays where it is, so nothing of
    // it counts as seen before it is on the list.
    // `from`: the earliest moment a reading of the log tells what the absence left.
    let due: { since: number | null; from: number } | null = { since: null, from: openedAt };
    // When the user hid the window, and when they left the computer (no input for a while).
    let hiddenAt: number | null = null;
    let idleSince: number | null = null;

    const markSeen = (at: number) => (due ? Promise.resolve() : send(at));
    // An absence began at `since` and ended at `from`; a reading from then on decides what it left.
    const absent = (since: number, from: number) => {
      if (!due) due = { since, from };
      else if (due.since !== null) due = { since: Math.min(due.since, since), from: Math.max(due.from, from) };
    };
    // Puts what the absence left on the list, and lets the mark move up to `at`, in one call.
    const decide = (answer: unknown, now: number, at: number | null) => {
      const absence = due;
      if (!absence) return false;
      due = null;
      const known = unread ?? unreadOf(answer);
      const next = joinEntries(known, awayEntries(answer, absence.since, minutes.current, now, openedAt));
      const changed = unread === null || next.length !== unread.length;
      unread = next;
      if (changed) tell();
      if (changed && next.length > 0) void send(at ?? 0, next);
      else if (at !== null && activityEntries(answer).some((e) => e.ts <= at)) void send(at);
      return true;
    };

    const onVisibility = () => {
      if (document.visibilityState === "hidden") {
        const now = Date.now();
        hiddenAt = now;
        // Already away from the computer: the log stays seen up to when the user left it.
        if (idleSince === null) void markSeen(now);
        return;
      }
      if (hiddenAt !== null) {
        const since = awayStart(hiddenAt, idleSince);
        hiddenAt = null;
        idleSince = null;
        if (since !== null) absent(since, Date.now());
      }
      void readIdle();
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
        const asked = Date.now();
        const answer = await api.activitySince({ since: 0 });
        const now = Date.now();
        // Asked before the user came back: the reading that follows tells.
        if (due && asked < due.from) return;
        const idleMs = (answer as { idle_ms?: unknown } | null)?.idle_ms;
        const was = idleSince;
        const step = idleStep(was, idleMs, now);
        idleSince = step.idleSince;
        if (step.back !== null) absent(step.back, asked);
        const until = idleSince === null ? watchedUntil(idleMs, now) : null;
        if (decide(answer, now, idleSince === null ? until : was === null ? step.idleSince : null)) return;
        if (was === null && step.idleSince !== null) await markSeen(step.idleSince);
        else if (until !== null && activityEntries(answer).some((e) => e.ts <= until)) await markSeen(until);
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
    const unsetCloseMark = setCloseMark(async () => {
      if (document.visibilityState !== "hidden" && idleSince === null) await markSeen(Date.now());
    });
    void readIdle();
    return () => {
      window.clearInterval(timer);
      offRuns();
      offAgent();
      document.removeEventListener("visibilitychange", onVisibility);
      unsetCloseMark();
    };
  }, [enabled]);

  return null;
}

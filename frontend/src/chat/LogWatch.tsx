// Watching the activity log while the window is open, whatever page it shows (chat, Tasks, Code,
// …): what ends while the window shows and the user is at the computer is marked seen as it ends;
// leaving (hiding the window, or no input for a while) marks what was there until then; coming
// back tells the away card when the absence began. So "While you were away" lists only what
// happened while the user was away. A quit that does not pass through the page is the core's to
// mark.
import { useEffect, useRef } from "react";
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

/** A return: when the absence began, and the log's answer when the return was read from it. */
export interface Return {
  since: number;
  answer?: unknown;
}

type Listener = (r: Return) => void;
let listener: Listener | null = null;
// A return that came while no card listened (another page showed): the card takes it when it opens.
let pending: Return | null = null;

/** Lets the away card hear of returns; the returned function stops it. */
export function onReturn(fn: Listener): () => void {
  listener = fn;
  return () => {
    if (listener === fn) listener = null;
  };
}

/** The return no card heard yet, once. */
export function takePendingReturn(): Return | null {
  const r = pending;
  pending = null;
  return r;
}

function tellReturn(r: Return) {
  if (listener) listener(r);
  else pending = r;
}

/**
 * What the away card lists for the log's answer: the entries after its seen mark, oldest first, when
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

// Up to when the seen mark may move while the runs of an absence wait to be read: the away card
// lists them, and the Tasks page marks them "New", until the user says "Got it" (the card's
// `releaseSeen`). Zero holds the mark where it is (the core never moves it back) until the first
// reading has told what the user was away for; null lets it go.
let seenHold: number | null = 0;
// The absence whose runs the next reading holds: null for what came before the page opened.
let holdDue: { since: number | null } | null = null;
// Whether runs are held for the card now.
let holding = false;

function holdFrom(earliest: number) {
  const at = earliest - 1;
  seenHold = seenHold === null ? at : Math.min(seenHold, at);
  holding = true;
}

/** The user read the card ("Got it"): the seen mark follows what the user watches again. */
export function releaseSeen() {
  seenHold = null;
  holding = false;
}

/** One reading decides what an absence leaves unseen: its runs, or nothing. */
function decideHold(answer: unknown, minutes: number, now: number, openedAt: number) {
  const due = holdDue;
  if (!due) return;
  holdDue = null;
  const away = awayEntries(answer, due.since, minutes, now, openedAt);
  if (away.length > 0) holdFrom(Math.min(...away.map((e) => e.ts)));
  else if (!holding) seenHold = null;
}

const markSeen = (at: number) =>
  api.activitySeen({ at: seenHold === null ? at : Math.min(at, seenHold) }).then(
    () => undefined,
    () => undefined,
  );

/** Mounted once beside the pages: watches the log while the away card is switched on. */
export function LogWatch() {
  const current = useOptionalSettings()?.current ?? null;
  const enabled = current?.away_summary !== false;
  const minutes = useRef(10);
  minutes.current = typeof current?.away_minutes === "number" ? current.away_minutes : 10;

  useEffect(() => {
    if (!enabled) return;
    // What ended before the page opened, after the seen mark, is held until a reading tells
    // whether the user was away for it.
    const openedAt = Date.now();
    seenHold = 0;
    holdDue = { since: null };
    holding = false;
    // An absence began at `since`: nothing after it counts as seen until a reading has decided.
    const holdAbsence = (since: number) => {
      seenHold = seenHold === null ? since - 1 : Math.min(seenHold, since - 1);
      holdDue = { since };
    };
    // When the user hid the window, and when they left the computer (no input for a while).
    let hiddenAt: number | null = null;
    let idleSince: number | null = null;
    const onVisibility = () => {
      if (document.visibilityState === "hidden") {
        const now = Date.now();
        hiddenAt = now;
        // Already away from the computer: the log stays seen up to when the user left it.
        if (idleSince === null) void markSeen(now);
      } else if (hiddenAt !== null) {
        const since = awayStart(hiddenAt, idleSince);
        hiddenAt = null;
        idleSince = null;
        if (since !== null) {
          holdAbsence(since);
          tellReturn({ since });
          void readIdle();
        }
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
        decideHold(answer, minutes.current, now, openedAt);
        const idleMs = (answer as { idle_ms?: unknown } | null)?.idle_ms;
        const was = idleSince;
        const step = idleStep(was, idleMs, now);
        idleSince = step.idleSince;
        if (was === null && step.idleSince !== null) void markSeen(step.idleSince);
        else if (step.back !== null) {
          holdAbsence(step.back);
          decideHold(answer, minutes.current, now, openedAt);
          tellReturn({ since: step.back, answer });
        }
        else if (was === null) {
          const until = watchedUntil(idleMs, now);
          if (until !== null && activityEntries(answer).some((e) => e.ts <= until)) await markSeen(until);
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
    const unsetCloseMark = setCloseMark(async () => {
      if (document.visibilityState !== "hidden" && idleSince === null) await markSeen(Date.now());
    });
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

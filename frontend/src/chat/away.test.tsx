// @vitest-environment jsdom
// The away card and the computer's idle time: a user who leaves the computer with the window shown
// is away as much as one who hides the window; the card lists only what happened after they left.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { closeEvents, setEventSourceFactory } from "../api/events";
import { I18nContext, makeI18n } from "../i18n";
import { FakeEventSource, fakeCore, type Call } from "../settings/testCore";
import { SettingsProvider } from "../state/settings";
import { SURFACE_KEY } from "../state/surface";
import { AwayCard } from "./AwayCard";
import { IDLE_AWAY_MS, IDLE_LOOK_MS, LogWatch, awayStart, idleStep, watchedUntil } from "./LogWatch";
import { markWatchedOnClose } from "./closeMark";

const MIN = 60_000;

let source: FakeEventSource;

beforeEach(() => {
  source = new FakeEventSource();
  setEventSourceFactory(() => source);
  // Only the card's reading interval runs on a test clock; the times of day stay real.
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
});
afterEach(() => {
  vi.useRealTimers();
  closeEvents();
  cleanup();
});

describe("one reading of the computer's idle time", () => {
  const now = 10_000_000_000;
  it.each([
    ["present, and was present", null, 4_000, null, null],
    ["just past the threshold: left when the input stopped", null, IDLE_AWAY_MS, now - IDLE_AWAY_MS, null],
    ["still away: the start stays the first one seen", now - 30 * MIN, 40 * MIN, now - 30 * MIN, null],
    ["back after an absence", now - 30 * MIN, 2_000, null, now - 30 * MIN],
    ["short of the threshold: never counted as away", null, IDLE_AWAY_MS - 1, null, null],
    ["the computer cannot tell: nothing changes", now - 30 * MIN, null, now - 30 * MIN, null],
    ["a reading that is no time: nothing changes", null, "7", null, null],
    ["a negative reading: nothing changes", null, -5, null, null],
  ])("%s", (_, since, idle, idleSince, back) => {
    expect(idleStep(since as number | null, idle, now)).toEqual({ idleSince, back });
  });

  it.each([
    ["at the computer: until the last input", 4_000, now - 4_000],
    ["the computer cannot tell: until now", null, now],
    ["away from the computer: nothing", IDLE_AWAY_MS, null],
  ])("a reading with the window shown counts the log watched %s", (_, idle, until) => {
    expect(watchedUntil(idle, now)).toBe(until);
  });

  it.each([
    ["only the window hidden", 100, null, 100],
    ["only the computer left", null, 50, 50],
    ["both: the earlier counts", 100, 50, 50],
    ["neither", null, null, null],
  ])("the absence starts at the earlier leaving: %s", (_, hidden, idle, start) => {
    expect(awayStart(hidden as number | null, idle as number | null)).toBe(start);
  });
});

/** The card over a log whose answers follow `readings`, one per read (the last one repeats). */
function showCard(readings: Array<{ entries: unknown[]; seen: number; idle_ms: number | null }>): Call[] {
  let n = 0;
  const calls = fakeCore({
    get_settings: () => [200, { language: "en", away_summary: true, away_minutes: 10 }],
    get_language_info: () => [200, { system: "en", resolved: "en" }],
    activity_since: () => [200, readings[Math.min(n++, readings.length - 1)]],
    activity_seen: () => [200, null],
  });
  render(
    <I18nContext.Provider value={makeI18n("en")}>
      <SettingsProvider>
        <LogWatch />
        <AwayCard />
      </SettingsProvider>
    </I18nContext.Provider>,
  );
  return calls;
}

/** Lets the card's reading interval fire once and its answer land. */
async function nextReading() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(IDLE_LOOK_MS);
  });
}

describe("the away card with the window shown all along", () => {
  it("shows what happened while the computer was left, once the user is back", async () => {
    const now = Date.now();
    const seen = now - 120 * MIN;
    const before = { id: "e1", ts: now - 40 * MIN, kind: "task", status: "completed", title: "Sorted the photos" };
    const during = { id: "e2", ts: now - 10 * MIN, kind: "heartbeat", status: "failed", title: "Morning news" };
    const calls = showCard([
      { entries: [], seen: now - MIN, idle_ms: 1_000 },
      { entries: [], seen: now - MIN, idle_ms: 1_000 },
      { entries: [before, during], seen, idle_ms: 25 * MIN },
      { entries: [before, during], seen, idle_ms: 3_000 },
    ]);
    await nextReading();
    await nextReading();
    expect(screen.queryByTestId("away-card")).toBeNull();
    // Leaving the computer marks what was there until then as seen.
    const marked = calls.filter((c) => c.name === "activity_seen").map((c) => c.args.at as number);
    expect(marked).toHaveLength(1);
    expect(Math.abs(marked[0] - (now - 25 * MIN))).toBeLessThan(5 * MIN);
    await nextReading();
    const card = await screen.findByTestId("away-card");
    expect(card.textContent).toContain("Morning news");
    expect(card.textContent).not.toContain("Sorted the photos");
  });

  it.each([
    ["an absence shorter than the card's minutes", 7 * MIN],
    ["idle time below the threshold", IDLE_AWAY_MS - 1_000],
    ["a computer that cannot tell its idle time", null],
  ])("shows no card for %s", async (_, idle) => {
    const now = Date.now();
    const during = { id: "e2", ts: now - 2 * MIN, kind: "task", status: "completed", title: "Sorted the photos" };
    const calls = showCard([
      { entries: [], seen: now - MIN, idle_ms: 0 },
      { entries: [during], seen: now - 120 * MIN, idle_ms: idle },
      { entries: [during], seen: now - 120 * MIN, idle_ms: idle === null ? null : 1_000 },
    ]);
    await nextReading();
    await nextReading();
    await nextReading();
    expect(calls.filter((c) => c.name === "activity_since").length).toBeGreaterThanOrEqual(4);
    expect(screen.queryByTestId("away-card")).toBeNull();
  });
});

describe("what the user watched", () => {
  const marks = (calls: Call[]) => calls.filter((c) => c.name === "activity_seen").map((c) => c.args.at as number);

  it("is marked seen as runs end while the window shows, without waiting for the next reading", async () => {
    const now = Date.now();
    // The run ends once the window shows (one that ended before it opened is one the user was away for).
    const run = { id: "r1", ts: 0, kind: "heartbeat", status: "completed", title: "Check the inbox", chat: "hb-inbox" };
    const calls = showCard([
      { entries: [], seen: now - 120 * MIN, idle_ms: 1_000 },
      { entries: [run], seen: now - 120 * MIN, idle_ms: 0 },
    ]);
    await act(async () => undefined);
    expect(marks(calls)).toEqual([]);
    run.ts = Date.now();
    await act(async () => source.push("heartbeat-event", { kind: "changed" }));
    await waitFor(() => expect(marks(calls)).toHaveLength(1));
    // Up to the user's last input, which came after the run.
    expect(Math.abs(marks(calls)[0] - Date.now())).toBeLessThan(MIN);
    expect(marks(calls)[0]).toBeGreaterThanOrEqual(run.ts);
    expect(screen.queryByTestId("away-card")).toBeNull();
  });

  it.each([
    ["the user at the computer: until now", 1_000, true],
    ["the user gone from the computer: nothing past when they left", 25 * MIN, false],
  ])("is marked seen when the window is closed, %s", async (_, idle, marksNow) => {
    const now = Date.now();
    const calls = showCard([
      { entries: [], seen: now - 120 * MIN, idle_ms: 1_000 },
      { entries: [], seen: now - 120 * MIN, idle_ms: idle },
    ]);
    await nextReading();
    const before = marks(calls).length;
    await act(async () => markWatchedOnClose());
    const added = marks(calls).slice(before);
    expect(added).toHaveLength(marksNow ? 1 : 0);
    if (marksNow) expect(Math.abs(added[0] - Date.now())).toBeLessThan(MIN);
  });

  it("with no card shown, a close marks the log seen until now", async () => {
    const calls = fakeCore({ activity_seen: () => [200, null] });
    const at = Date.now();
    await markWatchedOnClose();
    expect(marks(calls)).toHaveLength(1);
    expect(marks(calls)[0]).toBeGreaterThanOrEqual(at);
  });
});

/** The window minimised or shown again, as the page sees it. */
function setShown(shown: boolean) {
  const state = shown ? "visible" : "hidden";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  Object.defineProperty(document, "hidden", { configurable: true, get: () => !shown });
  document.dispatchEvent(new Event("visibilitychange"));
}

describe("runs that ended while the window was hidden", () => {
  afterEach(() => setShown(true));

  it("stay to be read (the Tasks page's New) until the card's Got it, whatever the readings after the return", async () => {
    const start = Date.now();
    let answer: { entries: unknown[]; seen: number; idle_ms: number } = { entries: [], seen: start - 120 * MIN, idle_ms: 0 };
    const calls = fakeCore({
      get_settings: () => [200, { language: "en", away_summary: true, away_minutes: 0 }],
      get_language_info: () => [200, { system: "en", resolved: "en" }],
      activity_since: () => [200, answer],
      activity_seen: () => [200, null],
    });
    render(
      <I18nContext.Provider value={makeI18n("en")}>
        <SettingsProvider>
          <LogWatch />
          <AwayCard />
        </SettingsProvider>
      </I18nContext.Provider>,
    );
    await nextReading();
    await act(async () => setShown(false));
    const hiddenAt = Date.now();
    const runs = [1, 2].map((i) => ({ id: `r${i}`, ts: hiddenAt + i, kind: "task", status: "completed", title: `Run ${i}` }));
    answer = { entries: runs, seen: hiddenAt, idle_ms: 0 };
    const before = calls.length;
    await act(async () => setShown(true));
    const card = await screen.findByTestId("away-card");
    expect(card.querySelectorAll("li")).toHaveLength(2);
    // Readings with the window shown again: none moves the mark past what the card lists.
    await nextReading();
    await act(async () => source.push("heartbeat-event", { kind: "changed" }));
    await nextReading();
    // The mark may follow what the user watches, but only once both runs are on the core's list
    // of what is to be read, and no call takes them off it.
    const after = calls.slice(before).filter((c) => c.name === "activity_seen");
    expect(after.length).toBeGreaterThan(0);
    const listed = after.findIndex((c) => Array.isArray(c.args.unread));
    expect(listed).toBeGreaterThanOrEqual(0);
    expect(after[listed].args.unread).toEqual(["r1", "r2"]);
    for (const c of after.slice(0, listed)) expect(c.args.at as number).toBeLessThan(runs[0].ts);
    for (const c of after.slice(listed + 1)) expect(c.args.unread).toBeUndefined();
    expect(card.querySelectorAll("li")).toHaveLength(2);
    // Read: the list is emptied, the mark passes them, and follows what the user watches again.
    fireEvent.click(screen.getByTestId("away-seen"));
    await waitFor(() => expect(calls.filter((c) => c.name === "activity_seen").at(-1)?.args).toEqual({ at: runs[1].ts, unread: [] }));
    await nextReading();
    expect(calls.filter((c) => c.name === "activity_seen").at(-1)?.args.at as number).toBeGreaterThanOrEqual(runs[1].ts);
  });
});

describe("watching from any page", () => {
  const marks = (calls: Call[]) => calls.filter((c) => c.name === "activity_seen").map((c) => c.args.at as number);

  it.each([
    ["the Tasks page", "chat", "tasks-view"],
    ["the Code page", "code", "code-view"],
  ])("marks runs seen as they end while %s shows", async (_, surface, shownId) => {
    localStorage.setItem(SURFACE_KEY, surface);
    const now = Date.now();
    // The run ends once the page shows (one that ended before it opened is one the user was away for).
    const run = { id: "r1", ts: 0, kind: "heartbeat", status: "completed", title: "Check the inbox", chat: "hb-inbox" };
    let entries: unknown[] = [];
    const calls = fakeCore({
      get_settings: () => [200, { language: "en", away_summary: true, away_minutes: 10, onboarding_completed: true }],
      get_language_info: () => [200, { system: "en", resolved: "en" }],
      list_chats: () => [200, []],
      list_projects: () => [200, [{ id: "default", name: "General", active: true, is_default: true, notes: 0 }]],
      get_agent_state: () => [200, { status: "idle" }],
      list_activity: () => [200, { entries, seen: now - 120 * MIN }],
      activity_since: () => [200, { entries, seen: now - 120 * MIN, idle_ms: 0 }],
      activity_seen: () => [200, null],
    });
    render(<App />);
    if (surface === "chat") fireEvent.click(await screen.findByTestId("nav-tasks"));
    await screen.findByTestId(shownId);
    expect(screen.queryByTestId("chat-view")).toBeNull();
    expect(marks(calls)).toEqual([]);
    run.ts = Date.now();
    entries = [run];
    await act(async () => source.push("heartbeat-event", { kind: "changed" }));
    await waitFor(() => expect(marks(calls)).toHaveLength(1));
    expect(marks(calls)[0]).toBeGreaterThanOrEqual(run.ts);
    localStorage.removeItem(SURFACE_KEY);
  });
});

/** An activity log as the core keeps it: its entries, the seen time (never back) and the list of
 *  what is still to be read, answered the way the core's commands answer. */
function fakeLog(startSeen: number) {
  const log = { entries: [] as Array<{ id: string; ts: number; kind: string; status: string; title: string }>, seen: startSeen, unread: [] as string[] };
  const answers = {
    activity_since: () => [200, { entries: log.entries.filter((e) => e.ts > log.seen), seen: log.seen, idle_ms: 0, unread: log.entries.filter((e) => log.unread.includes(e.id)) }] as [number, unknown],
    list_activity: () => [200, { entries: [...log.entries].sort((a, b) => b.ts - a.ts), seen: log.seen, unread: log.unread }] as [number, unknown],
    activity_seen: (args: Record<string, unknown>) => {
      if (Array.isArray(args.unread)) log.unread = args.unread as string[];
      log.seen = Math.max(log.seen, Number(args.at));
      return [200, null] as [number, unknown];
    },
  };
  return { log, answers };
}

describe("the runs of an absence, across the pages", () => {
  afterEach(() => setShown(true));

  it("stay on the card and marked New after a look at the Tasks page, until Got it", async () => {
    const start = Date.now();
    const { log, answers } = fakeLog(start - 120 * MIN);
    fakeCore({
      get_settings: () => [200, { language: "en", away_summary: true, away_minutes: 0, onboarding_completed: true }],
      get_language_info: () => [200, { system: "en", resolved: "en" }],
      list_chats: () => [200, []],
      list_projects: () => [200, [{ id: "default", name: "General", active: true, is_default: true, notes: 0 }]],
      get_agent_state: () => [200, { status: "idle" }],
      ...answers,
    });
    render(<App />);
    await screen.findByTestId("chat-view");
    await nextReading();
    await act(async () => setShown(false));
    await waitFor(() => expect(log.seen).toBeGreaterThanOrEqual(start));
    const hiddenAt = Date.now();
    log.entries.push(...[1, 2].map((i) => ({ id: `${hiddenAt + i}-pc-000${i}`, ts: hiddenAt + i, kind: "task", status: "completed", title: `Run ${i}` })));
    await act(async () => setShown(true));
    const lines = async () => Array.from((await screen.findByTestId("away-card")).querySelectorAll("li")).map((li) => li.textContent ?? "");
    expect(await lines()).toHaveLength(2);

    const newOnTasks = async () => {
      fireEvent.click(screen.getByTestId("nav-tasks"));
      await screen.findByTestId("task-rows");
      const marked = Array.from(document.querySelectorAll("[data-testid=tasks-view] .row[data-new] .row-title")).map((e) => e.textContent);
      fireEvent.click(screen.getByTestId("nav-tasks"));
      await screen.findByTestId("chat-view");
      return marked.sort();
    };
    expect(await newOnTasks()).toEqual(["Run 1", "Run 2"]);
    // Back on the chat: the card still lists them.
    expect(await lines()).toHaveLength(2);

    // A run that ends while the user watches counts as seen at once, and the absence stays to be read.
    const watchedTs = Date.now();
    log.entries.push({ id: `${watchedTs}-pc-0003`, ts: watchedTs, kind: "heartbeat", status: "completed", title: "Watched run" });
    await act(async () => source.push("heartbeat-event", { kind: "changed" }));
    await waitFor(() => expect(log.seen).toBeGreaterThanOrEqual(watchedTs));
    expect(await newOnTasks()).toEqual(["Run 1", "Run 2"]);
    expect((await lines()).join(" ")).not.toContain("Watched run");

    fireEvent.click(screen.getByTestId("away-seen"));
    await waitFor(() => expect(screen.queryByTestId("away-card")).toBeNull());
    await waitFor(() => expect(log.unread).toEqual([]));
    expect(await newOnTasks()).toEqual([]);
  });
});

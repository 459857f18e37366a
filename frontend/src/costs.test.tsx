// @vitest-environment jsdom
// What the window says of costs and sizes: a cost counted at an assumed price is marked wherever a
// cost shows (the Tasks page, a heartbeat's runs), small costs keep their digits, and every size is
// written as the user's language writes it.
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, setEventSourceFactory } from "./api/events";
import type { Heartbeat } from "./api/types";
import { I18nContext, formatCost, formatSize, makeI18n, type LangCode } from "./i18n";
import { FakeEventSource, fakeCore, type Answers } from "./settings/testCore";
import { HeartbeatsView } from "./views/HeartbeatsView";
import { TasksView } from "./views/TasksView";

beforeEach(() => setEventSourceFactory(() => new FakeEventSource()));
afterEach(() => {
  closeEvents();
  cleanup();
});

const now = Date.now();
const tasks = (entries: object[]): Answers => ({
  get_agent_state: () => [200, { status: "idle" }],
  list_activity: () => [200, { entries, seen: 0 }],
});
const task = (id: string, cost: number, assumed?: boolean) => ({
  id,
  ts: now - 60_000,
  kind: "task",
  status: "completed",
  title: "Task " + id,
  cost,
  ...(assumed === undefined ? {} : { cost_assumed: assumed }),
});
const heartbeat = (history: Heartbeat["history"]): Answers => ({
  list_heartbeats: () => [
    200,
    [
      {
        id: "0123456789ab",
        project: "p1",
        name: "Digest",
        prompt: "Summarise.",
        enabled: true,
        schedule: { kind: "interval", minutes: 60 },
        created: "2026-03-28T12:00:00+01:00",
        last_run: now - 60_000,
        next_run: now + 3_600_000,
        runs: (history as unknown[]).length,
        history,
        notify: "chat",
      },
    ],
  ],
});

function show(lang: LangCode, element: ReactElement, answers: Answers) {
  fakeCore(answers);
  render(<I18nContext.Provider value={makeI18n(lang)}>{element}</I18nContext.Provider>);
}
const tasksPage = <TasksView onOpenChat={() => undefined} />;

describe("a cost at an assumed price", () => {
  it.each([
    ["en", "≈ $0.00042", "Counted at an assumed price: this model’s own price is not known."],
    ["de", "≈ 0,00042\u00a0$", "Mit einem angenommenen Preis gerechnet: Der eigene Preis dieses Modells ist nicht bekannt."],
  ] as const)("is marked on the Tasks page in %s, with a note in the language", async (lang, text, note) => {
    show(lang, tasksPage, tasks([task("a", 0.00042, true), task("b", 0.25, false), task("c", 0.5)]));
    await waitFor(() => expect(screen.getAllByTestId("cost")).toHaveLength(3));
    const marked = screen.getAllByTestId("cost").filter((c) => c.dataset.assumed === "true");
    expect(marked).toHaveLength(1);
    expect(marked[0].textContent).toBe(text);
    expect(marked[0].getAttribute("title")).toBe(note);
    // A cost at the model's own price, or from an entry written before the mark existed, is plain.
    for (const c of screen.getAllByTestId("cost").filter((c) => c !== marked[0])) {
      expect(c.textContent).not.toContain("≈");
      expect(c.getAttribute("title")).toBeNull();
    }
  });

  it("is marked in a heartbeat's runs, and only there", async () => {
    show(
      "en",
      <HeartbeatsView />,
      heartbeat([
        { at: now - 7_200_000, status: "completed", cost_usd: 0.0125 },
        { at: now - 3_600_000, status: "completed", cost_usd: 0.0031, cost_assumed: true },
      ] as Heartbeat["history"]),
    );
    await waitFor(() => expect(screen.getAllByTestId("cost")).toHaveLength(2));
    const [newest, older] = screen.getAllByTestId("cost");
    expect(newest.textContent).toBe("≈ $0.0031");
    expect(newest.getAttribute("title")).toBe("Counted at an assumed price: this model’s own price is not known.");
    expect(older.textContent).toBe("$0.013");
    expect(older.dataset.assumed).toBeUndefined();
  });
});

describe("small costs keep their digits", () => {
  it.each([
    ["en", 0.000042, "$0.000042"],
    ["de", 0.000042, "0,000042\u00a0$"],
    ["en", 0.00001234, "$0.000012"],
    ["en", 0.0031, "$0.0031"],
  ] as const)("a heartbeat run's cost in %s: %s", async (lang, cost, text) => {
    show(lang, <HeartbeatsView />, heartbeat([{ at: now - 60_000, status: "completed", cost_usd: cost }] as Heartbeat["history"]));
    await waitFor(() => expect(screen.getByTestId("cost").textContent).toBe(text));
  });

  it("one rule for the Tasks page and the heartbeats: two significant digits below the shown decimals", () => {
    expect(formatCost("en-US", 0.00042)).toBe("$0.00042");
    expect(formatCost("en-US", 0.00042, 4)).toBe("$0.00042");
    expect(formatCost("en-US", 0.000042, 4)).toBe("$0.000042");
    expect(formatCost("de-DE", 0.0000049, 4)).toBe("0,0000049\u00a0$");
    expect(formatCost("en-US", 0.0125)).toBe("$0.013");
  });
});

describe("sizes in the user's language", () => {
  it.each([
    ["en-US", 4_000_000, "4.0 MB"],
    ["de-DE", 4_000_000, "4,0 MB"],
    ["es-ES", 4_000_000, "4,0 MB"],
    ["it-IT", 4_000_000, "4,0 MB"],
    ["fr-FR", 4_000_000, "4,0 Mo"],
    ["zh-CN", 4_000_000, "4.0 MB"],
    ["en-US", 0, "0 B"],
    ["en-US", 512, "512 B"],
    ["de-DE", 1536, "1,5 KB"],
    ["fr-FR", 1536, "1,5 Ko"],
    ["en-US", 314_572_800, "315 MB"],
    ["en-US", 4_700_000_000, "4.7 GB"],
    ["de-DE", 4_700_000_000, "4,7 GB"],
    ["en-US", 999_960, "1.0 MB"],
    ["en-US", 99_960_000, "100 MB"],
    ["de-DE", 2_500_000_000_000, "2,5 TB"],
    ["en-US", Number.NaN, "—"],
    ["en-US", -1, "—"],
  ] as const)("%s %d bytes: %s", (locale, bytes, text) => {
    expect(formatSize(locale, bytes)).toBe(text);
  });
});

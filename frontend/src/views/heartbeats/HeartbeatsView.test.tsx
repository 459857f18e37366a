// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { Heartbeat } from "../../api/types";
import { I18nContext, makeI18n } from "../../i18n";
import { fakeCore } from "../../settings/testCore";
import { HeartbeatsView, draftOf, heartbeatOf, weekdayNames } from "../HeartbeatsView";
import { HEARTBEAT_KEYS, HEARTBEAT_LANGS, heartbeatCatalogue } from "./texts";

// A small core holding a heartbeat list; save answers what the store would.
function heartbeatCore(list: Heartbeat[], saveError = "") {
  return fakeCore({
    list_heartbeats: () => [200, list],
    save_heartbeat: (args) => (saveError ? [422, { error: saveError }] : [200, { ...(args.heartbeat as object), id: "abcdefabcdef" }]),
    heartbeat_run_now: () => [200, null],
    delete_heartbeat: () => [200, null],
  });
}

const stored: Heartbeat = {
  id: "0123456789ab",
  project: "p1",
  name: "Digest",
  prompt: "Summarise.",
  enabled: true,
  schedule: { kind: "weekly", days: [0, 4], time: "08:00" },
  created: "2026-03-28T12:00:00+01:00" as unknown as number,
  last_run: Date.UTC(2026, 2, 27, 7, 0),
  next_run: Date.UTC(2026, 2, 30, 6, 0),
  runs: 3,
  history: [{ at: Date.UTC(2026, 2, 27, 7, 1), status: "failed", cost_usd: 0 }],
  notify: "brief",
};

function renderView() {
  return render(
    <I18nContext.Provider value={makeI18n("en")}>
      <HeartbeatsView />
    </I18nContext.Provider>,
  );
}

afterEach(cleanup);

describe("heartbeat editor values", () => {
  it("keeps the stored record's other fields and sorts the days", () => {
    const d = { ...draftOf(stored), days: [4, 2, 0], name: "New name" };
    const h = heartbeatOf(d);
    expect(h).toMatchObject({ id: stored.id, project: "p1", notify: "brief", name: "New name", schedule: { kind: "weekly", days: [0, 2, 4], time: "08:00" } });
  });
  it("turns the minutes text into a whole number the core checks", () => {
    for (const [text, want] of [["90", 90], ["1.7", 1], ["", 0], ["x", 0]] as const) {
      expect(heartbeatOf({ ...draftOf(), minutes: text }).schedule).toEqual({ kind: "interval", minutes: want });
    }
  });
  it("names weekdays from Monday", () => {
    expect(weekdayNames("en-US")).toEqual(["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]);
  });
  it("has every text in every language", () => {
    for (const lang of HEARTBEAT_LANGS) expect(Object.keys(heartbeatCatalogue(lang)).sort()).toEqual([...HEARTBEAT_KEYS].sort());
  });
});

describe("heartbeat view", () => {
  it("lists a heartbeat with its next run and results, and pauses and runs it", async () => {
    const calls = heartbeatCore([stored]);
    renderView();
    const row = await screen.findByTestId("heartbeat-0123456789ab");
    expect(row.textContent).toContain("Digest");
    expect(screen.getByTestId("hb-next").textContent).toMatch(/^next run /);
    expect(screen.getByTestId("hb-history").textContent).toContain("failed");
    fireEvent.click(screen.getByTestId("hb-toggle"));
    await waitFor(() => expect(calls.some((c) => c.name === "save_heartbeat")).toBe(true));
    const save = calls.find((c) => c.name === "save_heartbeat")!;
    expect((save.args.heartbeat as Heartbeat).enabled).toBe(false);
    expect((save.args.heartbeat as Heartbeat).id).toBe(stored.id);
    fireEvent.click(screen.getByTestId("hb-run"));
    await waitFor(() => expect(calls.find((c) => c.name === "heartbeat_run_now")?.args).toEqual({ id: stored.id }));
  });

  it("creates a heartbeat and shows the core's refusal", async () => {
    const calls = heartbeatCore([], "The heartbeat needs a name.");
    renderView();
    fireEvent.click(await screen.findByTestId("hb-add"));
    fireEvent.change(screen.getByTestId("hb-prompt"), { target: { value: "Check the mail." } });
    fireEvent.change(screen.getByTestId("hb-minutes"), { target: { value: "30" } });
    fireEvent.click(screen.getByTestId("hb-save"));
    expect((await screen.findByTestId("hb-error")).textContent).toBe("The heartbeat needs a name.");
    const save = calls.find((c) => c.name === "save_heartbeat")!;
    expect(save.args.heartbeat).toMatchObject({ id: "", name: "", prompt: "Check the mail.", enabled: true, schedule: { kind: "interval", minutes: 30 } });
    expect(screen.getByTestId("heartbeat-editor")).toBeTruthy();
  });
});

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
  it("writes the schedule line with one clock and a dot only between two of its parts", async () => {
    const paused: Heartbeat = { ...stored, id: "00000000000b", name: "Odd", enabled: false, schedule: { kind: "monthly" }, last_run: undefined } as unknown as Heartbeat;
    heartbeatCore([stored, paused]);
    renderView();
    const line = (id: string) => screen.findByTestId(`heartbeat-${id}`).then((row) => (row.querySelector("[data-testid=hb-line]")?.textContent ?? "").trim());
    const full = await line(stored.id);
    // The schedule's "8:00 AM" and the runs' times are written with the same clock: no hour with a
    // leading zero beside one without.
    expect(full).toContain("8:00 AM");
    expect(full).not.toMatch(/\b0\d:\d\d/);
    expect(full.split(" · ")).toHaveLength(3);
    // A schedule the window cannot name and no run yet: the state alone, no dot at either end.
    expect(await line(paused.id)).toBe("paused");
  });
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

  it("asks through the assistant, sends the whole dialogue, and opens the draft for confirmation", async () => {
    const answers = [
      [200, { kind: "question", question: "At what time?", options: ["07:00", "08:00"] }],
      [422, { error: "The assistant gave no usable answer. Please try again." }],
      [200, { kind: "draft", summary: "Checks the site.", heartbeat: { name: "Site check", prompt: "Open example.org.", schedule: { kind: "weekly", days: [0, 1], time: "08:00" }, effort: "low", model: "", enabled: true } }],
    ] as const;
    let n = 0;
    const calls = fakeCore({
      list_heartbeats: () => [200, []],
      heartbeat_assist: () => answers[n++] as [number, unknown],
      save_heartbeat: (args) => [200, { ...(args.heartbeat as object), id: "abcdefabcdef" }],
    });
    renderView();
    fireEvent.click(await screen.findByTestId("hb-assist"));
    fireEvent.change(screen.getByTestId("hb-assist-input"), { target: { value: "  Check example.org  " } });
    fireEvent.click(screen.getByTestId("hb-assist-send"));
    const options = await screen.findByTestId("hb-options");
    expect(screen.getByTestId("hb-dialogue").textContent).toContain("At what time?");
    fireEvent.click(Array.from(options.querySelectorAll("button")).find((b) => b.textContent === "08:00")!);
    // A failure keeps the answer in the input and out of the dialogue.
    expect((await screen.findByTestId("hb-assist-error")).textContent).toBe("The assistant gave no usable answer. Please try again.");
    expect((screen.getByTestId("hb-assist-input") as HTMLTextAreaElement).value).toBe("08:00");
    fireEvent.click(screen.getByTestId("hb-assist-send"));
    await screen.findByTestId("heartbeat-editor");
    const asked = calls.filter((c) => c.name === "heartbeat_assist");
    expect(asked).toHaveLength(3);
    expect(asked[0].args).toEqual({ turns: [{ role: "user", text: "Check example.org" }], lang: "en" });
    expect(asked[2].args.turns).toEqual([
      { role: "user", text: "Check example.org" },
      { role: "assistant", text: "At what time?" },
      { role: "user", text: "08:00" },
    ]);
    expect(screen.getByTestId("hb-summary").textContent).toBe("Proposal: Checks the site.");
    expect((screen.getByTestId("hb-name") as HTMLInputElement).value).toBe("Site check");
    expect(calls.some((c) => c.name === "save_heartbeat")).toBe(false);  // nothing saved before the user confirms
    fireEvent.click(screen.getByTestId("hb-save"));
    await waitFor(() => expect(calls.some((c) => c.name === "save_heartbeat")).toBe(true));
    expect(calls.find((c) => c.name === "save_heartbeat")!.args.heartbeat).toMatchObject({
      id: "", project: "", name: "Site check", prompt: "Open example.org.", effort: "low", enabled: true,
      schedule: { kind: "weekly", days: [0, 1], time: "08:00" },
    });
  });
});

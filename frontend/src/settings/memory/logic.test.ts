import { describe, expect, it } from "vitest";
import { canUndo, formatTime, reportCounts, statusFromEvent, type UpkeepReport, type UpkeepStatus } from "./logic";
import { memoryText, memoryTextKeys } from "./texts";

const report = (over: Partial<UpkeepReport> = {}): UpkeepReport => ({
  finished: "2025-03-07T14:05:09+00:00",
  model: "m",
  merged: 0,
  improved: 0,
  removed: 0,
  notes_merged: 0,
  notes_condensed: 0,
  notes_removed: 0,
  recipes: 0,
  archived_tasks: 0,
  summary: "",
  backup: ".velk-backup/x",
  created: [],
  undone: false,
  ...over,
});
const status = (over: Partial<UpkeepStatus> = {}): UpkeepStatus => ({ running: false, vault: "/v", last_run: null, report: null, error: "", ...over });

describe("memory tab logic", () => {
  it("offers undo only for a report that changed something and is not undone", () => {
    expect(canUndo(null)).toBe(false);
    expect(canUndo(status())).toBe(false);
    expect(canUndo(status({ report: report() }))).toBe(false);
    expect(canUndo(status({ report: report({ merged: 2 }) }))).toBe(true);
    expect(canUndo(status({ report: report({ created: ["05 Handgriffe/R.md"] }) }))).toBe(true);
    expect(canUndo(status({ report: report({ merged: 2, undone: true }) }))).toBe(false);
    expect(canUndo(status({ running: true, report: report({ merged: 2 }) }))).toBe(false);
    expect(canUndo(status({ report: report({ merged: 2, backup: "" }) }))).toBe(false);
  });

  it("lists the counters in the order of the summary line", () => {
    const r = report({ merged: 1, improved: 2, removed: 3, notes_merged: 4, notes_condensed: 5, notes_removed: 6, recipes: 7, archived_tasks: 8 });
    expect(reportCounts(r)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(memoryText("en", "counts", ...reportCounts(r))).toBe(
      "Lessons: 1 merged, 2 improved, 3 removed · Notes: 4 merged, 5 condensed, 6 removed · 7 new recipes · 8 tasks archived",
    );
  });

  it("takes upkeep events for its own vault only", () => {
    expect(statusFromEvent({ kind: "upkeep", status: status({ running: true }) }, "/v")?.running).toBe(true);
    expect(statusFromEvent({ kind: "upkeep", status: status({ vault: "/other" }) }, "/v")).toBeNull();
    expect(statusFromEvent({ kind: "other", status: status() }, "/v")).toBeNull();
    expect(statusFromEvent({ kind: "upkeep", status: { vault: "/v" } }, "/v")).toBeNull();
    expect(statusFromEvent("x", null)).toBeNull();
  });

  it("shows times in the locale and keeps texts that do not read", () => {
    expect(formatTime(null, "en-US")).toBeNull();
    expect(formatTime("yesterday", "en-US")).toBe("yesterday");
    expect(formatTime("2025-03-07T14:05:09+00:00", "en-US")).toMatch(/2025/);
  });

  it("has every text in all six languages", () => {
    const keys = memoryTextKeys("en").sort();
    for (const lang of ["de", "es", "fr", "it", "zh"] as const) expect(memoryTextKeys(lang).sort()).toEqual(keys);
    expect(memoryText("de", "confirmDelete", "X")).toBe("Die Notiz „X“ löschen?");
  });
});

import { describe, expect, it } from "vitest";
import type { Heartbeat } from "../api/types";
import { translate } from "../i18n";
import { desktopFrameUrl, desktopPhase } from "./desktopFrame";
import { scheduleText } from "./HeartbeatsView";

describe("desktop panel", () => {
  const urls: [string | undefined, string][] = [
    ["http://127.0.0.1:16080/velk.html?token=abc", "http://127.0.0.1:16080/velk.html?token=abc"],
    ["http://localhost:16080/", "http://localhost:16080/"],
    ["http://127.0.0.1:16081/velk.html", "http://127.0.0.1:16081/velk.html"],
    ["http://127.0.0.1:16081/other.html", "http://127.0.0.1:16080/"],
    ["http://10.0.0.1:16080/velk.html", "http://127.0.0.1:16080/"],
    ["https://example.com/", "http://127.0.0.1:16080/"],
    ["javascript:alert(1)", "http://127.0.0.1:16080/"],
    ["", "http://127.0.0.1:16080/"],
    [undefined, "http://127.0.0.1:16080/"],
  ];
  for (const [viewer, want] of urls) {
    it(`frames ${want} for the viewer address ${String(viewer)}`, () => expect(desktopFrameUrl(viewer)).toBe(want));
  }

  it("maps the desktop states to what the panel shows", () => {
    expect(["running", "starting", "installing", "error", "stopped", "", "weird"].map(desktopPhase)).toEqual(["running", "starting", "starting", "error", "stopped", "stopped", "stopped"]);
  });
});

describe("heartbeat schedule", () => {
  const t = (key: Parameters<typeof translate>[1], ...p: (string | number)[]) => translate("en", key, ...p);
  const hb = (schedule: Heartbeat["schedule"]) => ({ id: "h", project: "default", name: "n", prompt: "p", enabled: true, schedule }) as Heartbeat;
  it("reads both kinds of schedule", () => {
    expect(scheduleText(hb({ kind: "interval", minutes: 30 }), t, "en-US")).toBe("every 30 min");
    expect(scheduleText(hb({ kind: "weekly", days: [1, 2], time: "08:00" }), t, "en-US")).toBe("weekly at 8:00 AM");
    expect(scheduleText(hb({ kind: "monthly" }), t, "en-US")).toBe("");
  });
});

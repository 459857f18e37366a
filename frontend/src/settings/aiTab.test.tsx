// @vitest-environment jsdom
// The AI tab shows at once and fills as its calls answer: every part asks the core as soon as the
// tab is drawn (no part waits for another part's script or call), and each shows its own loading
// state until its own answer is there.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../api/bridge";
import { closeEvents, setEventSourceFactory } from "../api/events";
import { I18nContext, makeI18n } from "../i18n";
import { SettingsProvider } from "../state/settings";
import { CATALOGUE } from "./catalog/entries";
import { SettingsView } from "./SettingsView";
import { FakeEventSource } from "./testCore";

// The calls of the tab's parts, held until the test answers them.
const PARTS = [
  "list_paid_models",
  "list_free_models",
  "get_tier_availability",
  "get_model_watch",
  "route_learned",
  "get_llm_status",
  "get_rate_limits",
  "get_spend_status",
  "get_local_status",
  "get_local_recommendations",
  "cloud_tokens",
  "mesh_forecast",
  "mesh_host_stats",
  "mesh_status",
  "mesh_installed",
];

let asked: string[];
let held: Map<string, ((r: Response) => void)[]>;

beforeEach(() => {
  setEventSourceFactory(() => new FakeEventSource());
  asked = [];
  held = new Map();
  const record: Record<string, unknown> = { language: "en", api_keys: {} };
  for (const e of CATALOGUE) record[e.key] = e.default;
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: (url) => {
      const name = url.replace("/invoke/", "");
      asked.push(name);
      if (name === "get_settings") return Promise.resolve(new Response(JSON.stringify(record), { status: 200 }));
      if (!PARTS.includes(name)) return Promise.resolve(new Response(JSON.stringify({ error: `Command ${name} is not available yet` }), { status: 422 }));
      return new Promise((resolve) => held.set(name, [...(held.get(name) ?? []), resolve]));
    },
  });
});
afterEach(() => {
  closeEvents();
  cleanup();
});

const answer = (name: string, body: unknown, status = 200) =>
  act(async () => {
    for (const r of held.get(name) ?? []) r(new Response(JSON.stringify(body), { status }));
    held.delete(name);
  });

describe("the AI tab", () => {
  it("asks for every part as soon as it is drawn, and each part fills when its own call answers", async () => {
    render(
      <I18nContext.Provider value={makeI18n("en")}>
        <SettingsProvider>
          <SettingsView tab="ai" onTab={() => undefined} onClose={() => undefined} />
        </SettingsProvider>
      </I18nContext.Provider>,
    );
    const tab = await screen.findByTestId("tab-ai");
    // Drawn once: every part asks (its effect runs right after the tab is in the page, which a
    // busy machine can put after this look), while none has an answer yet.
    await waitFor(() => expect(PARTS.filter((p) => !asked.includes(p))).toEqual([]));
    const part = (title: string) => [...tab.querySelectorAll("section")].find((s) => s.querySelector("h3")?.textContent === title)!;
    const waiting = (title: string) => part(title).querySelector(".spinner") !== null;
    expect(["Token use", "Routing", "Shared network"].filter(waiting)).toEqual(["Token use", "Routing", "Shared network"]);
    // The tokens' answer fills the tokens' part alone; the others still wait for theirs.
    await answer("cloud_tokens", { days: 30, total: 0, rows: [] });
    await waitFor(() => expect(waiting("Token use")).toBe(false));
    expect(["Routing", "Shared network"].filter(waiting)).toEqual(["Routing", "Shared network"]);
    // The others answer with a failure: each part tells its own, and nothing waits any longer.
    for (const p of PARTS) await answer(p, { error: `${p} failed` }, 422);
    await waitFor(() => expect(tab.querySelectorAll(".spinner").length).toBe(0));
    expect(tab.textContent).toContain("get_spend_status failed");
  });
});

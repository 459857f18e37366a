// @vitest-environment jsdom
// Counts, money and shares in the window are written the way the user's language writes them, with
// the noun in the plural form its rules give the number: the away card's runs, the Tasks page's
// costs, the routing panel's spend, the tool count of the MCP line and a download's share.
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, setEventSourceFactory } from "./api/events";
import { AwayCard } from "./chat/AwayCard";
import { LogWatch } from "./chat/LogWatch";
import { McpStatusLine } from "./chat/McpStatus";
import { I18nContext, makeI18n, type LangCode } from "./i18n";
import MeshTab from "./mesh/MeshTab";
import RoutingPanel from "./settings/panels/RoutingPanel";
import { FakeEventSource, fakeCore, type Answers } from "./settings/testCore";
import { SettingsProvider } from "./state/settings";
import { TasksView } from "./views/TasksView";

beforeEach(() => setEventSourceFactory(() => new FakeEventSource()));
afterEach(() => {
  closeEvents();
  cleanup();
});

const now = Date.now();
const heartbeatRuns = Array.from({ length: 1234 }, (_, i) => ({
  id: `h${i}`,
  ts: now - 3_600_000 + i,
  kind: "heartbeat",
  status: "completed",
  title: "Inbox",
  chat: "hb-inbox",
}));
const awayAnswers: Answers = { activity_since: () => [200, { entries: heartbeatRuns, seen: now - 7_200_000 }], activity_seen: () => [200, null] };
// The card lists what the log watch found left to be read.
const awayCard = () => (
  <>
    <LogWatch />
    <AwayCard />
  </>
);
const tasksAnswers: Answers = {
  get_agent_state: () => [200, { status: "idle" }],
  list_activity: () => [200, { entries: [{ id: "t1", ts: now - 60_000, kind: "task", status: "completed", title: "Sort the photos", cost: 0.0125 }], seen: 0 }],
};
// A cost under a tenth of a cent is still a cost: it keeps its digits.
const tinyTaskAnswers: Answers = {
  get_agent_state: () => [200, { status: "idle" }],
  list_activity: () => [200, { entries: [{ id: "t2", ts: now - 60_000, kind: "task", status: "completed", title: "Say hello", cost: 0.00042 }], seen: 0 }],
};
const spend = (requests: number) => ({
  get_tier_availability: () => [200, { local: false, local_model: "", local_reason: "", free: true, free_reason: "", paid: true, paid_reason: "" }],
  get_spend_status: () => [200, { month: "2026-12", spent_usd: 1234.5, budget_usd: 2000, remaining_usd: 765.5, exceeded: false, requests }],
}) as Answers;
const mcp = (tools: number) => () => Promise.resolve([{ name: "files", source: ".mcp.json", status: "ready", error: "", tools }]);
const meshAnswers: Answers = {
  get_settings: () => [200, { mesh_offer: true }],
  get_language_info: () => [200, null],
  mesh_status: () => [
    200,
    {
      host: { offering: false, reason: "", detail: "", models: [], chats: 0, answers: 0, earned: 0, pending_receipts: 0, download: "qwen3:8b", download_pct: 40 },
      id: "ab".repeat(32),
      models: [],
      signed_in: true,
      spent: 0,
      tokens: null,
    },
  ],
};
const meshTab = () => (
  <SettingsProvider>
    <MeshTab />
  </SettingsProvider>
);

type Row = [string, LangCode, () => ReactElement, Answers, string, string];
const rows: Row[] = [
  ["the away card's runs", "de", awayCard, awayAnswers, "away-card", "Inbox · 1.234 Läufe"],
  ["the away card's runs", "en", awayCard, awayAnswers, "away-card", "Inbox · 1,234 runs"],
  ["a task's cost", "de", () => <TasksView onOpenChat={() => undefined} />, tasksAnswers, "task-rows", "· 0,013\u00a0$"],
  ["a task's cost", "en", () => <TasksView onOpenChat={() => undefined} />, tasksAnswers, "task-rows", "· $0.013"],
  ["a task's cost under a tenth of a cent", "de", () => <TasksView onOpenChat={() => undefined} />, tinyTaskAnswers, "task-rows", "· 0,00042\u00a0$"],
  ["a task's cost under a tenth of a cent", "en", () => <TasksView onOpenChat={() => undefined} />, tinyTaskAnswers, "task-rows", "· $0.00042"],
  ["the month's spend", "de", () => <RoutingPanel />, spend(1), "routing-spend", "1.234,50 USD ausgegeben von 2.000,00 USD Budget · 765,50 USD übrig · 1 bezahlte Anfrage"],
  ["the month's spend", "en", () => <RoutingPanel />, spend(2500), "routing-spend", "1,234.50 USD spent of 2,000.00 USD budget · 765.50 USD left · 2,500 paid requests"],
  ["an MCP server's tools", "fr", () => <McpStatusLine load={mcp(0)} />, {}, "mcp-server", "files (prêt, 0 outil)"],
  ["an MCP server's tools", "de", () => <McpStatusLine load={mcp(1)} />, {}, "mcp-server", "files (bereit, 1 Werkzeug)"],
  ["a download's share", "de", meshTab, meshAnswers, "mesh-download", "Lade qwen3:8b: 40\u00a0%"],
  ["a download's share", "en", meshTab, meshAnswers, "mesh-download", "Downloading qwen3:8b: 40%"],
];

describe("numbers in the user's language", () => {
  it.each(rows)("%s in %s", async (_, lang, element, answers, testId, text) => {
    fakeCore(answers);
    render(<I18nContext.Provider value={makeI18n(lang)}>{element()}</I18nContext.Provider>);
    await waitFor(() => expect(screen.getByTestId(testId).textContent).toContain(text));
  });
});

// @vitest-environment jsdom
// The bar under the chat input that shows how full the model's context is: with "Always show the
// context bar" on it is there for every task; off, only once the context gets tight.
import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { StoredChat } from "../api/types";
import { I18nContext, makeI18n } from "../i18n";
import { fakeCore, useFakeEvents } from "../settings/testCore";
import { SettingsProvider, useOptionalSettings } from "../state/settings";
import { ChatView } from "../views/ChatView";
import { applyAgentEvent, startRun } from "./run";

useFakeEvents();

const chat: StoredChat = { id: "c1", title: "t", project: "default", created: 1, updated: 1, turns: [{ prompt: "Sum it up", answer: "", ts: 1 }] };

/** Marks the page once the settings are read, so a bar left out is left out for the setting. */
function SettingsRead() {
  return useOptionalSettings()?.current ? <span data-testid="settings-read" /> : null;
}

/** The chat view of a running task whose latest request used `used` of 10,000 tokens. */
async function show(alwaysShown: boolean, used: number) {
  const calls = fakeCore({
    get_settings: () => [200, { language: "en", chat_context_bar: alwaysShown }],
    get_language_info: () => [200, { system: "en", resolved: "en" }],
  });
  const context = { limit: 10000, system: 1000, conversation: used - 1000, tools: 0, summary: 0, memory: 0, skills: 0, mcp: 0 };
  const run = applyAgentEvent(startRun("c1"), {
    kind: "status",
    data: { status: "running", run: "r1", chat: "c1", answer: "", last_thought: "", model: "m", task: "x", step: 1, max_steps: 0, context },
  });
  render(
    <I18nContext.Provider value={makeI18n("en")}>
      <SettingsProvider>
        <ChatView chat={chat} run={run} onSend={vi.fn()} onStop={vi.fn()} onAnswer={vi.fn()} sending={false} />
        <SettingsRead />
      </SettingsProvider>
    </I18nContext.Provider>,
  );
  await screen.findByTestId("settings-read");
  expect(calls.some((c) => c.name === "get_settings")).toBe(true);
}

describe("the context bar", () => {
  it("stays visible with the setting on", async () => {
    await show(true, 2500);
    expect((await screen.findByTestId("context-bar")).textContent).toBe("Context: 2,500 of 10,000 tokens (25%)");
  });

  it.each([
    [2500, false],
    [9000, true],
  ])("with the setting off, shows for %d of 10,000 tokens only when tight (%s)", async (used, shown) => {
    await show(false, used);
    expect(!!screen.queryByTestId("context-bar")).toBe(shown);
  });
});

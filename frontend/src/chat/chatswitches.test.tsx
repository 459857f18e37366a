// @vitest-environment jsdom
// Switches of the settings that the chat view follows: "learned_hint" shows the pale note of a
// lesson the task taught the agent, "side_input" keeps the chat's input open while a task runs (a
// note for its next step, a side question), and "realtime_voice" offers the live voice call where
// the user's key allows it. Off, none of them is there.
import { act, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { StoredChat } from "../api/types";
import { I18nContext, makeI18n } from "../i18n";
import { fakeCore, useFakeEvents } from "../settings/testCore";
import { SettingsProvider, useOptionalSettings } from "../state/settings";
import { ChatView } from "../views/ChatView";
import { applyAgentEvent, startRun } from "./run";

useFakeEvents();

const chat: StoredChat = { id: "c1", title: "t", project: "default", created: 1, updated: 1, turns: [{ prompt: "Tidy the folder", answer: "", ts: 1 }] };

function SettingsRead() {
  return useOptionalSettings()?.current ? <span data-testid="settings-read" /> : null;
}

/** The chat view of a running task that has learned a lesson and met the same error again. */
let calls: { name: string }[] = [];

async function show(settings: Record<string, unknown>) {
  calls = fakeCore({
    get_settings: () => [200, { language: "en", ...settings }],
    get_language_info: () => [200, { system: "en", resolved: "en" }],
    realtime_available: () => [200, true],
  });
  const info = (step: number, tool: string, thought: string, ok: boolean) => ({
    kind: "step",
    data: { step, kind: "info", thought, tool, input: "", output: thought, ok, model: "m", timestamp: "", run: "r1" },
  });
  const run = [
    { kind: "status", data: { status: "running", run: "r1", chat: "c1", answer: "", last_thought: "", model: "m", task: "x", step: 1, max_steps: 0 } },
    info(1, "lesson", "Lesson learned: Check the folder with ls first.", true),
    info(2, "repeated_error", "The same error came back three times.", false),
  ].reduce((s, ev) => applyAgentEvent(s, ev), startRun("c1"));
  render(
    <I18nContext.Provider value={makeI18n("en")}>
      <SettingsProvider>
        <ChatView chat={chat} run={run} onSend={vi.fn()} onStop={vi.fn()} onAnswer={vi.fn()} onSteer={vi.fn()} sending={false} />
        <SettingsRead />
      </SettingsProvider>
    </I18nContext.Provider>,
  );
  await screen.findByTestId("settings-read");
}

describe("the chat view follows its switches", () => {
  it.each([
    [true, ["lesson", "repeated_error"]],
    [false, ["repeated_error"]],
  ])("learned_hint %s: the notices shown are %j", async (on, kinds) => {
    await show({ learned_hint: on });
    expect(screen.getAllByTestId("run-notice").map((n) => n.getAttribute("data-kind"))).toEqual(kinds);
  });

  it.each([true, false])("side_input %s: the steer note and the side question while a task runs", async (on) => {
    await show({ side_input: on });
    expect(!!screen.queryByTestId("steer-input")).toBe(on);
    expect(!!screen.queryByTestId("side-question")).toBe(on);
    // The task's own controls stay whatever the switch says.
    expect(screen.getByTestId("cancel")).toBeTruthy();
  });

  it.each([true, false])("realtime_voice %s: the live voice call is offered", async (on) => {
    await show({ realtime_voice: on });
    if (on) expect(await screen.findByTestId("realtime-call")).toBeTruthy();
    else {
      await waitFor(() => expect(calls.some((c) => c.name === "realtime_available")).toBe(true));
      await act(async () => {});
      expect(screen.queryByTestId("realtime-call")).toBeNull();
    }
  });
});

// @vitest-environment jsdom
// What a person sees when the agent learns a lesson or meets the same error again.
import { cleanup, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { StoredChat } from "../api/types";
import { I18nContext, makeI18n } from "../i18n";
import { ChatView } from "../views/ChatView";
import { applyAgentEvent, startRun, type RunState } from "./run";

afterEach(cleanup);

const chat: StoredChat = {
  id: "c1",
  title: "t",
  project: "default",
  created: 1,
  updated: 1,
  turns: [{ prompt: "Show me the file", answer: "", ts: 1 }],
};

function view(run: RunState) {
  render(
    <I18nContext.Provider value={makeI18n("en")}>
      <ChatView
        chat={chat}
        run={run}
        onSend={vi.fn()}
        onStop={vi.fn()}
        onAnswer={vi.fn()}
        sending={false}
        onPause={vi.fn()}
        onResume={vi.fn()}
        onSteer={vi.fn()}
        onUndo={vi.fn()}
      />
    </I18nContext.Provider>,
  );
}

const step = (n: number, kind: string, tool: string, thought: string, ok: boolean) => ({
  kind: "step",
  data: { step: n, kind, thought, tool, input: "", output: thought, ok, model: "m", timestamp: "", run: "r1" },
});
const running = {
  kind: "status",
  data: { status: "running", run: "r1", chat: "c1", answer: "", last_thought: "", model: "m", task: "x", step: 1, max_steps: 0 },
};

function fold(events: { kind: string; data: unknown }[]): RunState {
  return events.reduce((s, ev) => applyAgentEvent(s, ev), startRun("c1"));
}

describe("notices of a run in the chat view", () => {
  it("shows a learned lesson and a repeated error as notices, not as plain steps", () => {
    view(
      fold([
        running,
        step(1, "error", "run_command", "", false),
        step(2, "info", "lesson", "Lesson learned: Check the folder with ls first.", true),
        step(4, "info", "repeated_error", "The same error came back three times – the agent now looks for the common cause.", false),
      ]),
    );
    const notices = screen.getAllByTestId("run-notice");
    expect(notices.map((n) => n.getAttribute("data-kind"))).toEqual(["lesson", "repeated_error"]);
    expect(notices[0].textContent).toContain("Lesson learned: Check the folder with ls first.");
    expect(notices[1].textContent).toContain("The same error came back three times");
    const list = screen.getByTestId("step-list");
    expect(within(list).getAllByTestId("step")).toHaveLength(1);
    expect(list.textContent).not.toContain("Lesson learned");
  });

  it("shows no notice area for a run without them", () => {
    view(fold([running, step(1, "action", "run_command", "", true), step(2, "info", "route", "Tier 1 – Local", true)]));
    expect(screen.queryByTestId("run-notices")).toBeNull();
  });
});

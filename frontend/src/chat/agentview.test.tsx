// @vitest-environment jsdom
// What a person sees of a running and a finished agent task in the chat view.
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { StoredChat } from "../api/types";
import { I18nContext, makeI18n } from "../i18n";
import { ChatView, outcomeLine } from "../views/ChatView";
import { answerRun, applyAgentEvent, startRun, type RunState } from "./run";

afterEach(cleanup);

const chat: StoredChat = {
  id: "c1",
  title: "t",
  project: "default",
  created: 1,
  updated: 1,
  turns: [{ prompt: "Write a note", answer: "", ts: 1 }],
};

function view(run: RunState, handlers: Partial<Parameters<typeof ChatView>[0]> = {}) {
  const props = {
    chat,
    run,
    onSend: vi.fn(),
    onStop: vi.fn(),
    onAnswer: vi.fn(),
    sending: false,
    onPause: vi.fn(),
    onResume: vi.fn(),
    onSteer: vi.fn(),
    onUndo: vi.fn(),
    ...handlers,
  };
  render(
    <I18nContext.Provider value={makeI18n("en")}>
      <ChatView {...props} />
    </I18nContext.Provider>,
  );
  return props;
}

function fold(events: { kind: string; data: unknown }[]): RunState {
  return events.reduce((s, ev) => applyAgentEvent(s, ev), startRun("c1"));
}

const step = (n: number, tool: string, input: string, output: string, ok = true) => ({
  kind: "step",
  data: { step: n, kind: ok ? "action" : "error", thought: "", tool, input, output, ok, model: "m", timestamp: "", run: "r1" },
});
const status = (extra: Record<string, unknown>) => ({
  kind: "status",
  data: { status: "running", run: "r1", chat: "c1", answer: "", last_thought: "", model: "m", task: "x", step: 1, max_steps: 0, ...extra },
});

describe("the chat view of an agent task", () => {
  it("shows each step with its tool, short input and outcome, and the one running now", () => {
    const run = fold([
      status({}),
      { kind: "begin", data: { run: "r1", step: 1, tool: "run_command", input: "printf hi > note.txt", class: "write" } },
      step(1, "run_command", "printf hi > note.txt", "exit code: 0"),
      step(2, "read_file", "note.txt", "stdout:\nhi\nexit code: 0"),
      { kind: "begin", data: { run: "r1", step: 3, tool: "open_url", input: "https://example.org", class: "read" } },
    ]);
    view(run);
    const steps = screen.getAllByTestId("step");
    expect(steps).toHaveLength(2);
    expect(within(steps[0]).getByText("run_command")).toBeTruthy();
    expect(within(steps[0]).getByText("printf hi > note.txt")).toBeTruthy();
    expect(within(steps[0]).getByTestId("step-outcome").textContent).toContain("exit code: 0");
    expect(within(steps[1]).getByTestId("step-outcome").textContent).toContain("hi");
    const live = screen.getByTestId("step-live");
    expect(live.textContent).toContain("open_url");
    expect(live.textContent).toContain("https://example.org");
  });

  it("streams the answer and renders it as Markdown with highlighted code, never raw HTML", () => {
    const run = fold([
      status({}),
      { kind: "delta", data: { answer: "**Done.** See `note.txt`:\n\n```python\nprint('hi')\n```\n\n<img src=x onerror=alert(1)>" } },
    ]);
    view(run);
    const answer = screen.getByTestId("answer");
    expect(answer.querySelector("strong")?.textContent).toBe("Done.");
    const block = answer.querySelector("pre code.hljs.language-python");
    expect(block?.textContent).toBe("print('hi')");
    expect(block?.querySelector("span")).toBeTruthy();
    expect(answer.querySelector("img")).toBeNull();
  });

  it("asks for permission with allow and deny, and keeps the question with the answer", () => {
    let run = fold([status({ status: "asking", question: "May I run this?\n\nrun_command: rm -rf old", question_kind: "permission" })]);
    const props = view(run);
    expect(screen.getByText("VELK needs your permission")).toBeTruthy();
    fireEvent.click(screen.getByText("Deny"));
    expect(props.onAnswer).toHaveBeenCalledWith("nein");
    cleanup();
    run = answerRun(run, "nein");
    run = applyAgentEvent(run, status({ status: "running", question: null, question_kind: null }));
    view(run);
    const log = screen.getByTestId("question-log");
    expect(log.textContent).toContain("rm -rf old");
    expect(log.textContent).toContain("You answered: Deny");
    expect(screen.queryByTestId("question")).toBeNull();
  });

  // The core understands "ja" and "nein"; the log shows the words the user clicked, in the
  // window's language.
  it.each([
    ["en", "permission", "nein", "You answered: Deny"],
    ["en", "permission", "ja", "You answered: Allow"],
    ["en", "yesno", "ja", "You answered: Yes"],
    ["de", "permission", "nein", "Deine Antwort: Ablehnen"],
    ["fr", "yesno", "nein", "Votre réponse : Non"],
    ["en", null, "ja, but only the old files", "You answered: ja, but only the old files"],
  ])("shows the answer in the window's language: %s %s %s", (lang, kind, answer, shown) => {
    let run = fold([status({ status: "asking", question: "Go on?", question_kind: kind })]);
    run = answerRun(run, answer);
    run = applyAgentEvent(run, status({ status: "running", question: null, question_kind: null }));
    render(
      <I18nContext.Provider value={makeI18n(lang as "en" | "de" | "fr")}>
        <ChatView chat={chat} run={run} onSend={vi.fn()} onStop={vi.fn()} onAnswer={vi.fn()} sending={false} />
      </I18nContext.Provider>,
    );
    expect(screen.getByTestId("question-log").textContent).toContain(shown);
  });

  it("allows the whole chat from the permission question, and offers a faster model while waiting", () => {
    const onAllowChat = vi.fn();
    const onSpeedUp = vi.fn();
    const onEmergencyStop = vi.fn();
    view(fold([status({ status: "asking", question: "May I?", question_kind: "permission" })]), { onAllowChat, onEmergencyStop });
    fireEvent.click(screen.getByRole("button", { name: "Allow everything in this chat" }));
    expect(onAllowChat).toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Stop everything" }));
    expect(onEmergencyStop).toHaveBeenCalled();
    cleanup();
    view(fold([status({ status: "waiting", can_speed_up: false })]), { onSpeedUp });
    expect(screen.queryByRole("button", { name: "Faster model" })).toBeNull();
    cleanup();
    view(fold([status({ status: "waiting", can_speed_up: true })]), { onSpeedUp });
    fireEvent.click(screen.getByRole("button", { name: "Faster model" }));
    expect(onSpeedUp).toHaveBeenCalled();
  });

  it("offers pause, steer and cancel while running and resume while paused", () => {
    const props = view(fold([status({})]));
    fireEvent.click(screen.getByTestId("pause"));
    expect(props.onPause).toHaveBeenCalled();
    fireEvent.change(screen.getByTestId("steer-input"), { target: { value: "use the blue one" } });
    fireEvent.submit(screen.getByTestId("steer-input").closest("form")!);
    expect(props.onSteer).toHaveBeenCalledWith("use the blue one");
    fireEvent.click(screen.getByTestId("cancel"));
    expect(props.onStop).toHaveBeenCalled();
    cleanup();
    const paused = view(fold([status({ status: "paused" })]));
    expect(screen.queryByTestId("pause")).toBeNull();
    fireEvent.click(screen.getByTestId("resume"));
    expect(paused.onResume).toHaveBeenCalled();
  });

  it("offers undo after a run that changed files, and not before", () => {
    view(fold([status({ undo_files: 1 })]));
    expect(screen.queryByTestId("undo")).toBeNull();
    cleanup();
    const props = view(fold([status({ undo_files: 1 }), status({ status: "completed", answer: "ok" })]));
    fireEvent.click(screen.getByTestId("undo"));
    expect(props.onUndo).toHaveBeenCalled();
    cleanup();
    view(fold([status({ status: "completed", answer: "ok" })]));
    expect(screen.queryByTestId("undo")).toBeNull();
  });

  it("announces a risky step with a way to let it go at once", () => {
    const onSkip = vi.fn();
    view(fold([status({}), { kind: "announce", data: { class: "share", what: "share_file report.pdf", secs: 3 } }]), { onSkip });
    expect(screen.getByTestId("announce").textContent).toContain("About to share: share_file report.pdf");
    fireEvent.click(screen.getByTestId("skip-wait"));
    expect(onSkip).toHaveBeenCalled();
    cleanup();
    view(fold([status({}), { kind: "announce", data: { class: "share", what: "x", secs: 3 } }, { kind: "announce", data: { done: true } }]));
    expect(screen.queryByTestId("announce")).toBeNull();
  });

  it("names the first meaningful line of an outcome", () => {
    expect(outcomeLine("stdout:\n\nhello\nexit code: 0")).toBe("hello");
    expect(outcomeLine("")).toBe("");
    expect(outcomeLine("x".repeat(200))).toHaveLength(160);
  });
});

// What a person sees when the agent learns a lesson or meets the same error again.
const noticeStep = (n: number, kind: string, tool: string, thought: string, ok: boolean) => ({
  kind: "step",
  data: { step: n, kind, thought, tool, input: "", output: thought, ok, model: "m", timestamp: "", run: "r1" },
});


describe("notices of a run in the chat view", () => {
  it("shows a learned lesson and a repeated error as notices, not as plain steps", () => {
    view(
      fold([
        status({}),
        noticeStep(1, "error", "run_command", "", false),
        noticeStep(2, "info", "lesson", "Lesson learned: Check the folder with ls first.", true),
        noticeStep(4, "info", "repeated_error", "The same error came back three times – the agent now looks for the common cause.", false),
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
    view(fold([status({}), noticeStep(1, "action", "run_command", "", true), noticeStep(2, "info", "route", "Tier 1 – Local", true)]));
    expect(screen.queryByTestId("run-notices")).toBeNull();
  });
});

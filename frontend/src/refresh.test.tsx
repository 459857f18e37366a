// @vitest-environment jsdom
// What the window shows follows the core without a reload: a heartbeat's chat joins the sidebar,
// an answered question stops waiting in Tasks, a finished code turn's checkpoint shows in the
// Checkpoints tab, and a file the agent handed over is approved in the chat under its turn, once.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { App } from "./App";
import type { StoredChat } from "./api/types";
import { I18nContext, makeI18n } from "./i18n";
import { fakeCore, useFakeEvents, type Answers } from "./settings/testCore";
import { SettingsProvider } from "./state/settings";
import { idleRun } from "./chat/run";
import { ChatView } from "./views/ChatView";
import CodeView from "./views/CodeView";
import { openQuestionIds } from "./views/TasksView";

const events = useFakeEvents();

const base: Answers = {
  get_settings: () => [200, { language: "en", ui_theme: "light", onboarding_completed: true, chat_model: "", chat_effort: "high" }],
  get_language_info: () => [200, { system: "en", resolved: "en" }],
  list_projects: () => [200, [{ id: "default", name: "General", active: true, is_default: true, notes: 0 }]],
  chat_models: () => [200, { models: [{ id: "", label: "Automatic (fitting model)", tier: 0 }], routing: "auto", paid: false, source: "own" }],
  get_agent_state: () => [200, { status: "idle", chat: "" }],
};

const push = (event: string, payload: unknown) => act(() => events.source.push(event, payload));

describe("a heartbeat's chat", () => {
  it("joins the sidebar when the core says it was written", async () => {
    let stored: StoredChat[] = [];
    fakeCore({ ...base, list_chats: () => [200, stored] });
    render(<App />);
    const list = await screen.findByTestId("chat-list");
    expect(within(list).queryByText("Morning digest")).toBeNull();
    stored = [{ id: "hb-7", title: "Morning digest", project: "default", created: 5, updated: 5, turns: [{ prompt: "Digest", answer: "All quiet.", ts: 5 }] }];
    push("heartbeat-event", { kind: "chat", chat: "hb-7" });
    expect(await within(list).findByText("Morning digest")).toBeTruthy();
  });
});

describe("questions in Tasks", () => {
  const entries = [
    { id: "q1", ts: 1000, kind: "question", status: "waiting", title: "Which folder?", chat: "c1", session: "", cost: 0, place: "pc" },
    { id: "t1", ts: 2000, kind: "task", status: "completed", title: "Sort the photos", chat: "c1", session: "", cost: 0, place: "pc" },
    { id: "q2", ts: 3000, kind: "question", status: "waiting", title: "Delete the copies?", chat: "c2", session: "", cost: 0, place: "pc" },
  ];

  it.each([
    [null, []],
    ["c1", ["q1"]],
    ["c2", ["q2"]],
    ["c3", []],
  ])("while the agent asks in %j the open ones are %j", (chat, open) => {
    expect([...openQuestionIds(entries, chat)]).toEqual(open);
  });

  it("stop waiting once answered, and wait while the agent asks", async () => {
    let state = { status: "asking", chat: "c2" };
    fakeCore({ ...base, list_chats: () => [200, []], list_activity: () => [200, { entries, seen: 0 }], get_agent_state: () => [200, state] });
    render(<App />);
    fireEvent.click(await screen.findByTestId("nav-tasks"));
    const row = async (title: string) => (await screen.findByText(title)).closest("li")!;
    await waitFor(async () => expect(within(await row("Delete the copies?")).getByTestId("run-status").textContent).toBe("Waiting"));
    expect(within(await row("Which folder?")).getByTestId("run-status").textContent).toBe("Asked");
    state = { status: "running", chat: "c2" };
    push("agent-event", { kind: "status", data: state });
    await waitFor(async () => expect(within(await row("Delete the copies?")).getByTestId("run-status").textContent).toBe("Asked"));
  });
});

describe("the code view's checkpoints", () => {
  it("show the checkpoint of a turn that just ended, without a reload", async () => {
    const summary = { id: "s1", folder: "app", title: "Tests", created: 1, updated: 1, mode: "ask", model: "", effort: "medium", status: "idle", messages: 0, todos: [], can_undo_rewind: false, parent: "" };
    let checkpoints: unknown[] = [];
    fakeCore({
      ...base,
      code_call: (a) => {
        const method = String(a.method);
        if (method === "folders") return [200, [{ name: "app", path: "/home/velk/code/app", branch: "main", git: true, changes: 0, updated: 1, sessions: 1 }]];
        if (method === "sessions") return [200, [summary]];
        if (method === "get_session") return [200, { ...summary, messages: [], checkpoints }];
        return [200, []];
      },
    });
    render(
      <I18nContext.Provider value={makeI18n("en")}>
        <SettingsProvider>
          <CodeView />
        </SettingsProvider>
      </I18nContext.Provider>,
    );
    fireEvent.click((await screen.findAllByText("Tests"))[0]);
    await screen.findByTestId("code-session");
    fireEvent.click(screen.getByRole("tab", { name: "Checkpoints" }));
    expect(await screen.findByText("Every turn leaves a checkpoint here.")).toBeTruthy();
    push("code-event", { kind: "session", session: { ...summary, status: "running", updated: 2 } });
    push("code-event", { kind: "preview", session: "s1", url: "http://localhost:5173/" });
    await screen.findByTestId("session-preview");
    checkpoints = [{ id: "cp1", msg_index: 0, hist_index: 0, label: "Add the tests", ts: 2, snap: "a", snap_after: "b", changed: [{ path: "t.py", status: "A", add: 3, del: 0 }] }];
    push("code-event", { kind: "session", session: { ...summary, status: "idle", updated: 3 } });
    expect(await screen.findByText("Add the tests")).toBeTruthy();
    // The session read again keeps naming the page the agent opened.
    expect(screen.getByTestId("session-preview").textContent).toContain("http://localhost:5173/");
  });
});

describe("a file the agent handed over", () => {
  const step = (n: number, tool: string, input: string, output: string) => ({ step: n, kind: "action", thought: "", tool, input, output, ok: true, model: "m", timestamp: "" });
  const chat: StoredChat = {
    id: "c1",
    title: "Report",
    project: "default",
    created: 1,
    updated: 1,
    turns: [
      { prompt: "Say hi", answer: "Hi.", ts: 1, done: true, status: "completed", steps: [] },
      {
        prompt: "Write the report",
        answer: "The report is ready for you to take over.",
        ts: 2,
        done: true,
        status: "completed",
        steps: [
          step(1, "write_file", "report.md ::: # Report", "File written: /home/velk/Workspace/report.md (8 bytes). Staged for the user to take over (Diff-Guard: report.md)."),
          step(2, "share_file", "/home/velk/Workspace/report.md", "“report.md” is ready for the user to take over (Diff-Guard). Once they approve it, they get the file."),
        ],
      },
    ],
  };

  it("is approved in the chat, under the turn that handed it over, listed once", async () => {
    let staged = [{ id: "stage-1", filename: "report.md", relative_path: "report.md", is_new: true, is_blocked: false, block_reason: null, lines_added: 1, lines_removed: 0 }];
    const calls = fakeCore({
      ...base,
      get_staged_files: () => [200, staged],
      approve_and_export_file: (a) => {
        staged = staged.filter((s) => s.id !== a.stagedId);
        return [200, { success: true, exported_path: "/home/u/VELK_Workspace/report.md", message: "“report.md” was reviewed and copied to /home/u/VELK_Workspace/report.md." }];
      },
    });
    render(
      <I18nContext.Provider value={makeI18n("en")}>
        <SettingsProvider>
          <ChatView chat={chat} run={idleRun()} onSend={() => undefined} onStop={() => undefined} onAnswer={() => undefined} sending={false} />
        </SettingsProvider>
      </I18nContext.Provider>,
    );
    const box = await screen.findByTestId("staged-approvals");
    expect(within(box).getAllByTestId("staged-file")).toHaveLength(1);
    expect(screen.getAllByTestId("staged-approvals")).toHaveLength(1);
    expect(box.closest(".turn")?.textContent).toContain("Write the report");
    fireEvent.click(within(box).getByTestId("staged-approve"));
    expect((await within(box).findByTestId("staged-note")).textContent).toBe("“report.md” was reviewed and copied to /home/u/VELK_Workspace/report.md.");
    await waitFor(() => expect(within(box).queryAllByTestId("staged-file")).toHaveLength(0));
    expect(calls.filter((c) => c.name === "approve_and_export_file").map((c) => c.args)).toEqual([{ stagedId: "stage-1" }]);
  });
});

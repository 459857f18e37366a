// @vitest-environment jsdom
// The controls that reach the rest of the core: each sends its command with the arguments the
// core decodes, shows what the core answers, and refuses what it can tell is wrong before asking.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, setEventSourceFactory } from "./api/events";
import { AwayCard, awayEntries, awayLines } from "./chat/AwayCard";
import { LogWatch } from "./chat/LogWatch";
import { DictateButton } from "./chat/Dictate";
import { HelperList } from "./chat/HelperList";
import { I18nContext, makeI18n, type LangCode } from "./i18n";
import { UserMcpPanel } from "./settings/panels/connectors/UserMcpPanel";
import { DesktopTools } from "./settings/panels/DesktopTools";
import SharedPanel from "./settings/panels/SharedPanel";
import { StylesPanel } from "./settings/panels/StylesPanel";
import { WorkspacePanel } from "./settings/panels/WorkspacePanel";
import { App } from "./App";
import AboutTab from "./settings/tabs/AboutTab";
import MemoryTab from "./settings/tabs/MemoryTab";
import { FakeEventSource, fakeCore, type Answers, type Call } from "./settings/testCore";
import { SettingsProvider } from "./state/settings";

beforeEach(() => setEventSourceFactory(() => new FakeEventSource()));
afterEach(() => {
  closeEvents();
  cleanup();
});

let calls: Call[] = [];
const sent = (name: string) => calls.filter((c) => c.name === name).map((c) => c.args);

function show(el: ReactElement, answers: Answers = {}, lang: LangCode = "en") {
  const settings: Record<string, unknown> = { language: lang, answer_style: "normal", api_keys: {} };
  calls = fakeCore({
    get_settings: () => [200, settings],
    get_language_info: () => [200, { system: lang, resolved: lang }],
    set_settings: (a) => [200, Object.assign(settings, a.patch as object)],
    ...answers,
  });
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <SettingsProvider>{el}</SettingsProvider>
    </I18nContext.Provider>,
  );
}

describe("answer styles", () => {
  const builtin = [
    { id: "normal", name: "Normal", description: "Fits the question.", builtin: true },
    { id: "short", name: "Short", description: "Just the result.", builtin: true },
  ];
  it("chooses the style in effect, writes an own style and deletes it after asking", async () => {
    let own: object[] = [];
    show(<StylesPanel />, {
      list_styles: () => [200, [...builtin, ...own]],
      save_style: (a) => {
        own = [{ id: "plain", name: a.name, description: a.description, builtin: false, body: a.body }];
        return [200, own[0]];
      },
      delete_style: () => {
        own = [];
        return [200, null];
      },
    });
    fireEvent.change(await screen.findByLabelText("Answer style"), { target: { value: "short" } });
    await waitFor(() => expect(sent("set_settings")).toEqual([{ patch: { answer_style: "short" } }]));
    fireEvent.click(screen.getByTestId("style-add"));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Plain" } });
    fireEvent.change(screen.getByLabelText("Description"), { target: { value: "No frills" } });
    fireEvent.change(screen.getByLabelText("Instructions"), { target: { value: "Write plainly." } });
    fireEvent.click(screen.getByTestId("style-save"));
    await waitFor(() => expect(sent("save_style")).toEqual([{ id: "", name: "Plain", description: "No frills", body: "Write plainly." }]));
    expect((await screen.findByRole("status")).textContent).toBe("Style “Plain” saved.");
    fireEvent.click(await screen.findByRole("button", { name: "Delete: Plain" }));
    expect(sent("delete_style")).toEqual([]);
    fireEvent.click(within(screen.getByRole("alertdialog")).getByTestId("style-remove-yes"));
    await waitFor(() => expect(sent("delete_style")).toEqual([{ id: "plain" }]));
  });

  it("shows the core's refusal of a style", async () => {
    show(<StylesPanel />, { list_styles: () => [200, builtin], save_style: () => [422, { error: "A style needs a name." }] });
    fireEvent.click(await screen.findByTestId("style-add"));
    fireEvent.click(screen.getByTestId("style-save"));
    expect((await screen.findByRole("alert")).textContent).toContain("A style needs a name.");
  });
});

describe("the workspace folder", () => {
  it("uses a typed folder, opens it and creates it with its README", async () => {
    show(<WorkspacePanel />, {
      get_host_workspace_path: () => [200, "/home/ada/VELK"],
      get_default_workspace_path: () => [200, "/home/ada/VELK"],
      set_workspace_path: (a) => [200, { workspace_path: a.path }],
      open_host_workspace: () => [200, null],
      init_workspace: () => [200, { path: "/home/ada/Work", created: true, files: 1, readme: "README.md" }],
    });
    const input = (await screen.findByTestId("workspace-path")) as HTMLInputElement;
    await waitFor(() => expect(input.value).toBe("/home/ada/VELK"));
    fireEvent.change(input, { target: { value: " /home/ada/Work " } });
    fireEvent.click(screen.getByTestId("workspace-use"));
    await waitFor(() => expect(sent("set_workspace_path")).toEqual([{ path: "/home/ada/Work" }]));
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    fireEvent.click(screen.getByRole("button", { name: "Create the folder" }));
    expect((await screen.findByRole("status")).textContent).toBe("Ready: /home/ada/Work");
    expect(sent("open_host_workspace")).toEqual([{}]);
  });

  it("shows why the core refuses a folder", async () => {
    show(<WorkspacePanel />, {
      get_host_workspace_path: () => [200, "/home/ada/VELK"],
      set_workspace_path: () => [422, { error: "/home/ada cannot be the workspace itself – choose a folder of its own inside it." }],
    });
    fireEvent.change(await screen.findByTestId("workspace-path"), { target: { value: "/home/ada" } });
    fireEvent.click(screen.getByTestId("workspace-use"));
    expect((await screen.findByRole("alert")).textContent).toContain("cannot be the workspace itself");
  });
});

describe("the user's MCP servers", () => {
  it("refuses a text that is not JSON without asking the core, and saves one that is", async () => {
    show(<UserMcpPanel />, { user_mcp_read: () => [200, '{"mcpServers": {}}'], user_mcp_save: () => [200, null] });
    const text = (await screen.findByLabelText("Your MCP servers")) as HTMLTextAreaElement;
    await waitFor(() => expect(text.value).toBe('{"mcpServers": {}}'));
    fireEvent.change(text, { target: { value: '{"mcpServers": {' } });
    fireEvent.click(screen.getByTestId("user-mcp-save"));
    expect((await screen.findByRole("alert")).textContent).toMatch(/^This is not valid JSON: /);
    expect(sent("user_mcp_save")).toEqual([]);
    const good = '{"mcpServers": {"files": {"command": "mcp-files"}}}';
    fireEvent.change(text, { target: { value: good } });
    fireEvent.click(screen.getByTestId("user-mcp-save"));
    await waitFor(() => expect(sent("user_mcp_save")).toEqual([{ text: good }]));
    expect((await screen.findByRole("status")).textContent).toBe("Saved.");
  });
});

describe("the live desktop's tools", () => {
  it.each([
    ["ok", "Available: the sandbox can run as a virtual machine."],
    ["off", "Not available: the sandbox cannot run as a virtual machine here."],
    ["unknown", "Unknown: the processor may support it, but the system does not let VELK use it."],
  ])("says what virtualisation %s means", async (word, text) => {
    show(<DesktopTools />, { get_virtualization: () => [200, word], desktop_local_programs: () => [200, { here: [], cloud: [] }] });
    expect((await screen.findByTestId("desktop-virt")).textContent).toBe(text);
  });

  it("repairs the desktop, opens a page, sends a file and lists the user's programs", async () => {
    show(<DesktopTools />, {
      heal_desktop: () => [200, null],
      desktop_open_url: () => [200, null],
      upload_to_sandbox: (a) => [200, `/home/velk/workspace/uploads/${String(a.name)}`],
      desktop_local_programs: () => [200, { here: ["gimp", "inkscape"], cloud: [] }],
      get_virtualization: () => [200, "ok"],
    });
    expect((await screen.findByTestId("desktop-programs")).textContent).toContain("gimp, inkscape");
    expect(screen.getByTestId("desktop-programs").textContent).toContain("None");
    fireEvent.click(screen.getByTestId("desktop-repair"));
    await waitFor(() => expect(sent("heal_desktop")).toEqual([{}]));
    fireEvent.change(screen.getByLabelText("Address"), { target: { value: "https://example.org" } });
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await waitFor(() => expect(sent("desktop_open_url")).toEqual([{ url: "https://example.org" }]));
    const file = new File([new Uint8Array([104, 105])], "notes.txt");
    await act(async () => fireEvent.change(screen.getByTestId("desktop-upload"), { target: { files: [file] } }));
    await waitFor(() => expect(sent("upload_to_sandbox")).toEqual([{ name: "notes.txt", dataB64: "aGk=" }]));
    expect(await screen.findByText("Saved in the sandbox: /home/velk/workspace/uploads/notes.txt")).toBeTruthy();
  });
});

describe("the about tab", () => {
  const info = { name: "VELK", version: "1.2.10", build: "x", data_dir: "/d", workspace_dir: "/w", log_file: "/l/velk.log" };
  it("opens the logs folder, and starts the uninstaller only where there is one and after asking", async () => {
    show(<AboutTab />, { get_app_info: () => [200, { ...info, uninstaller_available: true }], open_logs_folder: () => [200, null], launch_uninstaller: () => [200, null] });
    fireEvent.click(await screen.findByTestId("open-logs"));
    await waitFor(() => expect(sent("open_logs_folder")).toEqual([{}]));
    fireEvent.click(screen.getByTestId("uninstall"));
    expect(sent("launch_uninstaller")).toEqual([]);
    fireEvent.click(screen.getByTestId("uninstall-yes"));
    await waitFor(() => expect(sent("launch_uninstaller")).toEqual([{}]));
    cleanup();
    show(<AboutTab />, { get_app_info: () => [200, { ...info, uninstaller_available: false }] });
    await screen.findByTestId("open-logs");
    expect(screen.queryByTestId("uninstall")).toBeNull();
  });
});

describe("hosting on Poolnet", () => {
  const status = (signed: boolean, models: object[]) => ({
    host: { offering: false, reason: "off", detail: "", models: [], chats: 0, answers: 0, earned: 0, pending_receipts: 0, download: "", download_pct: 0 },
    id: "ab",
    models,
    signed_in: signed,
    spent: 0,
    tokens: null,
  });
  it("marks what is installed, downloads the rest, and says in German that sign-in comes first", async () => {
    show(<SharedPanel />, {
      mesh_status: () => [200, status(true, [{ id: "qwen3:8b", name: "Qwen 3 8B" }, { id: "gemma3", name: "Gemma 3" }])],
      mesh_installed: () => [200, ["gemma3"]],
      mesh_download: () => [200, null],
      mesh_forecast: () => [200, { per_day: 1.5 }],
      mesh_host_stats: () => [200, { answers: 4 }],
    });
    const list = await screen.findByTestId("hosting-models");
    await waitFor(() => expect(within(list).getByText("Installed")).toBeTruthy());
    fireEvent.click(within(list).getByRole("button", { name: "Download" }));
    await waitFor(() => expect(sent("mesh_download")).toEqual([{ id: "qwen3:8b" }]));
    expect(sent("mesh_forecast")).toEqual([{}]);
    expect(sent("mesh_host_stats")).toEqual([{}]);
    cleanup();
    show(<SharedPanel />, { mesh_status: () => [200, status(false, [])], mesh_installed: () => [200, []], mesh_forecast: () => [422, { error: "not signed in" }], mesh_host_stats: () => [422, { error: "not signed in" }] }, "de");
    await waitFor(() => expect(screen.getAllByText(/Bitte zuerst unter Einstellungen → VELK Cloud anmelden\./).length).toBe(3));
    expect(document.body.textContent).not.toContain("not signed in");
  });
});

describe("a project's note of checks", () => {
  it("writes it into the project's knowledge base and says where", async () => {
    show(<MemoryTab />, {
      get_memory_default_path: () => [200, "/home/ada/.velk/memory"],
      list_projects: () => [200, [{ id: "p1", name: "Shop", notes: 3, vault: "/v/shop" }]],
      verify_setup: () => [200, { path: "/v/shop/core/Verification.md", created: true, recipes: [] }],
    });
    fireEvent.click(await screen.findByTestId("verify-setup"));
    await waitFor(() => expect(sent("verify_setup")).toEqual([{ id: "p1" }]));
    expect((await screen.findByText(/The note of checks is in \/v\/shop\/core\/Verification\.md/)).textContent).toBeTruthy();
  });
});

describe("the chat's extra reach", () => {
  it("stops one helper by its place in the list", async () => {
    const stopped: number[] = [];
    render(
      <I18nContext.Provider value={makeI18n("en")}>
        <HelperList
          helpers={[
            { task: "collect prices", state: "done", line: "" },
            { task: "compare offers", state: "working", line: "" },
          ]}
          stop={async (i) => void stopped.push(i)}
        />
      </I18nContext.Provider>,
    );
    expect(screen.getAllByRole("button")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Stop the helper: compare offers" }));
    await waitFor(() => expect(stopped).toEqual([1]));
  });

  it("starts the system's dictation where VELK has no speech provider, and says so where the system has none", async () => {
    const started: string[] = [];
    render(
      <I18nContext.Provider value={makeI18n("de")}>
        <DictateButton onText={() => undefined} loadProvider={async () => ""} startSystem={async () => { started.push("x"); throw new Error("dictation_unsupported"); }} />
      </I18nContext.Provider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Mit dem System diktieren" }));
    expect((await screen.findByTestId("dictate-error")).textContent).toBe("Zum Diktieren braucht es einen Gemini-, OpenAI- oder Mistral-Schlüssel (Einstellungen).");
    expect(started).toEqual(["x"]);
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("lists what happened while the user was away, sums it up on request and marks it seen", async () => {
    const now = Date.now();
    const entries = [
      { id: "a1", ts: now - 3_600_000, kind: "task", status: "completed", title: "Sorted the photos" },
      { id: "a2", ts: now - 1_800_000, kind: "heartbeat", status: "failed", title: "Morning news" },
    ];
    show(
      <>
        <LogWatch />
        <AwayCard />
      </>,
      {
        activity_since: () => [200, { entries, seen: now - 7_200_000 }],
        activity_summary: () => [200, "The photos are sorted; the news heartbeat failed."],
        activity_seen: () => [200, null],
      },
    );
    const card = await screen.findByTestId("away-card");
    expect(card.textContent).toContain("Sorted the photos");
    expect(card.textContent).toContain("Morning news");
    fireEvent.click(within(card).getByTestId("away-summarise"));
    expect((await screen.findByTestId("away-summary")).textContent).toBe("The photos are sorted; the news heartbeat failed.");
    expect(sent("activity_summary")).toEqual([{ entries }]);
    // The first reading put both on the core's list of what is to be read; Got it empties it.
    expect(sent("activity_seen")[0]).toMatchObject({ unread: ["a1", "a2"] });
    fireEvent.click(within(card).getByTestId("away-seen"));
    await waitFor(() => expect(sent("activity_seen").at(-1)).toEqual({ at: now - 1_800_000, unread: [] }));
    expect(screen.queryByTestId("away-card")).toBeNull();
  });

  it.each([
    ["the window opened after both", 0.5, ["b1", "b2"]],
    ["the window opened between them: the later one happened while it showed", 10, ["b1"]],
    ["the window showed through both, never hidden", 30, []],
  ])("at the window's start lists only what happened with no window shown: %s", (_, openedMinutesAgo, ids) => {
    const now = 10_000_000_000;
    const answer = {
      entries: [
        { id: "b1", ts: now - 20 * 60_000, kind: "task", status: "completed", title: "before" },
        { id: "b2", ts: now - 60_000, kind: "heartbeat", status: "completed", title: "later" },
      ],
      seen: now - 60 * 60_000,
    };
    expect(awayEntries(answer, null, 10, now, now - (openedMinutesAgo as number) * 60_000).map((e) => e.id)).toEqual(ids);
  });

  it("gives each heartbeat one line with its count and its last outcome", () => {
    const run = (id: string, ts: number, chat: string, status: string, title: string) => ({ id, ts, kind: "heartbeat", status, title, chat });
    const lines = awayLines([
      run("h1", 1, "hb-news", "completed", "Morning news"),
      { id: "t1", ts: 2, kind: "task", status: "completed", title: "Sorted the photos" },
      run("h2", 3, "hb-news", "completed", "Morning news"),
      run("h3", 4, "hb-mail", "failed", "Inbox"),
      run("h4", 5, "hb-news", "failed", "Morning news"),
    ]);
    expect(lines.map((l) => [l.title, l.count, l.status])).toEqual([
      ["Morning news", 3, "failed"],
      ["Sorted the photos", 1, "completed"],
      ["Inbox", 1, "failed"],
    ]);
  });

  it("speaks the user's language: an asked question is not shown as waiting, runs are counted", async () => {
    const now = Date.now();
    const entries = [
      ...[1, 2, 3, 4, 5].map((i) => ({ id: `h${i}`, ts: now - 3_600_000 + i, kind: "heartbeat", status: "completed", title: "Posteingang prüfen", chat: "hb-inbox" })),
      { id: "q1", ts: now - 1_800_000, kind: "question", status: "waiting", title: "Welcher Ordner?", chat: "c-1" },
    ];
    show(
      <>
        <LogWatch />
        <AwayCard />
      </>,
      { activity_since: () => [200, { entries, seen: now - 7_200_000 }], activity_seen: () => [200, null] },
      "de",
    );
    const card = await screen.findByTestId("away-card");
    const items = within(card).getAllByRole("listitem");
    expect(items.map((li) => li.textContent)).toEqual(["Posteingang prüfen · 5 Läufe Fertig", "Welcher Ordner? Frage gestellt"]);
    expect(card.textContent).not.toContain("Wartet");
  });

  it.each([
    ["opened after two hours away", null, 2 * 60, ["a1", "a2"]],
    ["opened five minutes after the last look", null, 5, []],
    ["back after an hour with the window hidden", 60, 120, ["a1", "a2"]],
    ["back after two minutes with the window hidden", 2, 120, []],
  ])("shows the card only after an absence: %s", (_, awayMinutes, seenMinutesAgo, ids) => {
    const now = 10_000_000_000;
    const answer = {
      entries: [
        { id: "a2", ts: now - 60_000, kind: "task", status: "completed", title: "b" },
        { id: "a0", ts: now - (seenMinutesAgo as number) * 60_000 - 1, kind: "task", status: "completed", title: "seen" },
        { id: "a1", ts: now - 90_000, kind: "task", status: "failed", title: "a" },
      ],
      seen: now - (seenMinutesAgo as number) * 60_000,
    };
    const since = awayMinutes === null ? null : now - (awayMinutes as number) * 60_000;
    expect(awayEntries(answer, since, 10, now).map((e) => e.id)).toEqual(ids);
  });

  it("picks up a running task's steps after a reload, and allows the whole chat from its question", async () => {
    const chat = { id: "c1", title: "Clean up", project: "default", created: 1, updated: 1, turns: [{ prompt: "Clean up my downloads", answer: "", ts: 1 }] };
    const step = (n: number, tool: string) => ({ step: n, kind: "action", thought: "", tool, input: "", output: "done", ok: true, model: "m", timestamp: "", run: "r1" });
    show(<App />, {
      list_chats: () => [200, [chat]],
      list_projects: () => [200, [{ id: "default", name: "General", active: true, is_default: true, notes: 0 }]],
      get_agent_state: () => [200, { status: "asking", run: "r1", task: "", step: 2, max_steps: 200, last_thought: "", answer: "", model: "m", chat: "c1", question: "May I delete 3 files?", question_kind: "permission" }],
      get_agent_steps: () => [200, [step(1, "list_files"), step(2, "read_file")]],
      allow_agent_chat: () => [200, null],
    });
    fireEvent.click(await within(await screen.findByTestId("chat-list")).findByText("Clean up"));
    await waitFor(() => expect(screen.getAllByTestId("step")).toHaveLength(2));
    fireEvent.click(await screen.findByTestId("allow-chat"));
    await waitFor(() => expect(sent("allow_agent_chat")).toEqual([{ chat: "c1", on: true, answer: true }]));
    expect((await screen.findByTestId("question-log")).textContent).toContain("You answered: Allow");
  });
});

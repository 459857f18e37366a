// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../../api/bridge";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "../../api/events";
import { I18nContext, makeI18n, type LangCode } from "../../i18n";
import CodeView from "../CodeView";
import { highlight } from "./highlight";
import { applyToList, applyToOpen, languageOf, type Msg, type OpenSession, type Session, type SessionSummary } from "./model";
import { codeText, LANGS_WITH_CODE_TEXTS } from "./texts";

const summary = (id: string, updated: number, folder = "app"): SessionSummary => ({
  id,
  folder,
  title: id,
  created: 1,
  updated,
  mode: "ask",
  model: "",
  effort: "medium",
  status: "idle",
  messages: 0,
  todos: [],
  can_undo_rewind: false,
  parent: "",
});

const session = (id: string, folder = "app"): Session => ({
  id,
  folder,
  title: "New session",
  created: 1,
  updated: 1,
  mode: "ask",
  model: "",
  effort: "",
  messages: [],
  todos: [],
  checkpoints: [],
  status: "idle",
  can_undo_rewind: false,
  parent: "",
});

const msg = (id: string, text: string): Msg => ({ id, kind: "assistant", text, tool: "", input: null, output: "", diff: "", state: "", model: "", ts: 0 });

describe("code events", () => {
  it("keep the session list newest first and drop removed sessions", () => {
    let list = [summary("a", 5), summary("b", 3)];
    list = applyToList(list, { kind: "session", session: summary("b", 9) });
    expect(list.map((s) => s.id)).toEqual(["b", "a"]);
    list = applyToList(list, { kind: "session", session: summary("c", 1) });
    expect(list.map((s) => s.id)).toEqual(["b", "a", "c"]);
    expect(applyToList(list, { kind: "removed", session: "a" }).map((s) => s.id)).toEqual(["b", "c"]);
    expect(applyToList(list, { kind: "files", folder: "app" })).toBe(list);
  });

  it("replace messages by id, follow the status line and ask for a reload", () => {
    let open: OpenSession = { session: session("s"), thought: "" };
    open = applyToOpen(open, { kind: "msg", session: "s", msg: msg("m1", "Hel") })!;
    open = applyToOpen(open, { kind: "msg", session: "s", msg: msg("m1", "Hello") })!;
    open = applyToOpen(open, { kind: "msg", session: "other", msg: msg("m2", "x") })!;
    expect(open.session.messages.map((m) => m.text)).toEqual(["Hello"]);
    open = applyToOpen(open, { kind: "session", session: { ...summary("s", 7), status: "running", thought: "Reading files…" } })!;
    expect(open.session.status).toBe("running");
    expect(open.thought).toBe("Reading files…");
    open = applyToOpen(open, { kind: "todos", session: "s", todos: [{ text: "t", status: "pending" }] })!;
    expect(open.session.todos).toHaveLength(1);
    open = applyToOpen(open, { kind: "msg_removed", session: "s", id: "m1" })!;
    expect(open.session.messages).toHaveLength(0);
    expect(applyToOpen(open, { kind: "reload", session: "s" })).toBeNull();
  });

  it("keep the page the agent opened for its own session only, through later updates", () => {
    let open: OpenSession = { session: session("s"), thought: "" };
    open = applyToOpen(open, { kind: "preview", session: "other", url: "http://localhost:5173/" })!;
    expect(open.preview).toBeUndefined();
    open = applyToOpen(open, { kind: "preview", session: "s", url: " http://localhost:5173/ " })!;
    expect(open.preview).toBe("http://localhost:5173/");
    open = applyToOpen(open, { kind: "preview", session: "s", url: 42 })!;
    expect(open.preview).toBe("http://localhost:5173/");
    open = applyToOpen(open, { kind: "session", session: { ...summary("s", 2), status: "running", thought: "Looking" } })!;
    expect(open.preview).toBe("http://localhost:5173/");
  });

  it("pick a highlighting language from the file name and escape what they show", () => {
    expect(["a.ts", "b.PY", "Makefile", "x.h", "readme", "c.rs"].map(languageOf)).toEqual(["typescript", "python", "makefile", "cpp", "plaintext", "rust"]);
    const html = highlight('<img src=x onerror="alert(1)">', "plaintext");
    expect(html).not.toContain("<img");
    expect(highlight("const x = 1;", "typescript")).toContain("hljs-keyword");
    expect(highlight("+added\n-removed", "diff")).toContain("hljs-addition");
  });

  it("have their texts in all six languages", () => {
    expect(LANGS_WITH_CODE_TEXTS.sort()).toEqual(["de", "en", "es", "fr", "it", "zh"]);
    expect(codeText("de", "startSession")).toBe("Sitzung starten");
    expect(codeText("fr", "deleteFolder", "app")).toContain("« app »");
  });
});

class Source implements EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror = null;
  onopen = null;
  close() {}
  push(event: string, payload: unknown) {
    act(() => this.onmessage?.({ data: JSON.stringify({ event, payload }) } as MessageEvent));
  }
}

let source: Source;
let calls: { method: string; params: Record<string, unknown> }[];
let folders: { name: string }[];
let sessions: SessionSummary[];

function renderView(lang: LangCode = "en") {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <CodeView />
    </I18nContext.Provider>,
  );
}

beforeEach(() => {
  calls = [];
  folders = [];
  sessions = [];
  source = new Source();
  setEventSourceFactory(() => source);
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const ok = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });
      const fail = (e: string) => new Response(JSON.stringify({ error: e }), { status: 422 });
      if (url !== "/invoke/code_call") return fail(`Command ${url} is not available yet`);
      const body = JSON.parse(String(init?.body ?? "{}")) as { method: string; params: Record<string, unknown> };
      calls.push(body);
      const p = body.params;
      switch (body.method) {
        case "folders":
          return ok(folders.map((f) => ({ ...f, path: `/home/velk/code/${f.name}`, branch: "main", git: true, changes: 0, updated: 1, sessions: 0 })));
        case "sessions":
          return ok(sessions);
        case "damaged_sessions":
          return ok([{ file: "bad.json", error: "missing field `mode`", copy: "bad.json.damaged" }]);
        case "create_folder":
          folders.push({ name: String(p.name) });
          return ok({ name: p.name, path: `/home/velk/code/${p.name}` });
        case "new_session": {
          const s = session("s1", String(p.folder));
          sessions.push(summary("s1", 2, String(p.folder)));
          return ok(s);
        }
        case "get_session":
          return ok(session(String(p.id)));
        case "tree":
          return ok([{ name: "main.py", path: "main.py", dir: false, link: false, size: 10, mtime: 0, ignored: false }]);
        case "read_text":
          return ok({ path: p.path, size: 12, content: "def main():\n    pass\n" });
        case "send":
          return fail("Not available yet: send.");
        default:
          return fail(`Not available yet: ${body.method}.`);
      }
    },
  });
});

afterEach(() => {
  cleanup();
  closeEvents();
});

describe("the code view", () => {
  it("takes a first-time user from a folder to a session and shows its files", async () => {
    renderView();
    expect(await screen.findByTestId("damaged-sessions")).toBeTruthy();
    fireEvent.change(await screen.findByTestId("folder-name"), { target: { value: "app" } });
    fireEvent.click(screen.getByText("Python"));
    await act(async () => {
      fireEvent.click(screen.getByTestId("create-folder"));
    });
    expect(calls.find((c) => c.method === "create_folder")?.params).toEqual({ name: "app", git: true, template: "python" });
    const newSessionButton = await screen.findByTestId("new-session");
    await act(async () => {
      fireEvent.click(newSessionButton);
    });
    expect(await screen.findByTestId("code-session")).toBeTruthy();
    expect(calls.find((c) => c.method === "new_session")?.params).toEqual({ folder: "app" });

    source.push("code-event", { kind: "msg", session: "s1", msg: msg("m1", "Working on it") });
    expect(await screen.findByText("Working on it")).toBeTruthy();
    source.push("code-event", { kind: "session", session: { ...summary("s1", 5), status: "running", thought: "Reading" } });
    expect(await screen.findByText("Reading")).toBeTruthy();
    source.push("code-event", { kind: "preview", session: "s1", url: "http://localhost:5173/" });
    expect((await screen.findByTestId("session-preview")).textContent).toBe("Opened in the sandbox browser: http://localhost:5173/");

    fireEvent.change(screen.getByTestId("code-prompt"), { target: { value: "Add tests" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    });
    await waitFor(() => expect(calls.some((c) => c.method === "cancel")).toBe(true));

    fireEvent.click(screen.getByRole("tab", { name: "Files" }));
    const fileEntry = await screen.findByText("main.py");
    await act(async () => {
      fireEvent.click(fileEntry);
    });
    const content = await screen.findByTestId("file-content");
    expect(content.innerHTML).toContain("hljs-keyword");
  }, 20000);

  it("shows the turn loop's missing answer instead of pretending", async () => {
    folders = [{ name: "app" }];
    sessions = [summary("s1", 2)];
    renderView("de");
    const sessionEntry = await screen.findByText("s1");
    await act(async () => {
      fireEvent.click(sessionEntry);
    });
    fireEvent.change(await screen.findByTestId("code-prompt"), { target: { value: "Hallo" } });
    await act(async () => {
      fireEvent.click(screen.getByTestId("code-send"));
    });
    expect((await screen.findByTestId("session-error")).textContent).toBe("Not available yet: send.");
  }, 20000);
});

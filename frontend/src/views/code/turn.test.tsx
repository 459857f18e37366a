// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../../api/bridge";
import { I18nContext, makeI18n, type LangCode } from "../../i18n";
import type { Msg, OpenSession } from "./model";
import { SessionPane } from "./SessionPane";
import { LANGS_WITH_TURN_TEXTS, turnText } from "./turnTexts";

let calls: { method: string; params: Record<string, unknown> }[];

const tool = (id: string, state: string): Msg => ({ id, kind: "tool", text: "", tool: "bash", input: { body: "npm test" }, output: "", diff: "", state, model: "m", ts: 0 });

function open(messages: Msg[], status = "permission"): OpenSession {
  return {
    thought: "",
    session: {
      id: "s1",
      folder: "app",
      title: "t",
      created: 1,
      updated: 1,
      mode: "ask",
      model: "",
      effort: "medium",
      messages,
      todos: [],
      checkpoints: [{ id: "cp1", msg_index: 0, hist_index: 0, label: "Fix add", ts: 1, snap: "", snap_after: "", changed: [] }],
      status,
      can_undo_rewind: false,
      parent: "",
    },
  };
}

function renderPane(o: OpenSession, onOpenSession: (id: string) => void = () => undefined, lang: LangCode = "en") {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <SessionPane open={o} filesRefresh={0} onFilesChanged={() => undefined} onDeleted={() => undefined} onOpenSession={onOpenSession} />
    </I18nContext.Provider>,
  );
}

beforeEach(() => {
  calls = [];
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (_url, init) => {
      const body = JSON.parse(String(init?.body ?? "{}")) as { method: string; params: Record<string, unknown> };
      calls.push(body);
      const ok = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });
      switch (body.method) {
        case "side_question":
          return ok({ answer: "It is running the tests." });
        case "fork_session":
          return ok({ id: "s2" });
        case "rewind":
          return ok({ prompt: "Fix add", files: 1 });
        case "respond":
        case "compact":
        case "send":
          return ok({ ok: true });
        default:
          return new Response(JSON.stringify({ error: `Not available yet: ${body.method}.` }), { status: 422 });
      }
    },
  });
});

afterEach(cleanup);

const sent = (method: string) => calls.filter((c) => c.method === method).map((c) => c.params);

describe("turn controls", () => {
  it("answer only a waiting call, naming its request", async () => {
    renderPane(open([tool("done1", "done"), tool("wait1", "pending")]));
    expect(screen.getAllByTestId("pending-answer")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("answer-always"));
    await waitFor(() => expect(sent("respond")).toEqual([{ id: "s1", request: "wait1", decision: "always", text: "" }]));
    fireEvent.change(screen.getByLabelText(turnText("en", "denyNote")), { target: { value: "  use pytest  " } });
    fireEvent.click(screen.getByTestId("answer-deny"));
    await waitFor(() => expect(sent("respond")[1]).toEqual({ id: "s1", request: "wait1", decision: "deny", text: "use pytest" }));
  });

  it("answer the agent's waiting question with the typed text, and only that one", async () => {
    const question = (id: string, state: string): Msg => ({ id, kind: "question", text: "Which port?", tool: "ask", input: { body: "Which port?" }, output: state === "answered" ? "80" : "", diff: "", state, model: "m", ts: 0 });
    renderPane(open([question("q0", "answered"), question("q1", "pending")], "asking"));
    expect(screen.getAllByTestId("question-answer")).toHaveLength(1);
    expect((screen.getByTestId("question-send") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText(turnText("en", "answerHint")), { target: { value: "8080, please" } });
    fireEvent.click(screen.getByTestId("question-send"));
    await waitFor(() => expect(sent("respond")).toEqual([{ id: "s1", request: "q1", decision: "answer", text: "8080, please" }]));
    expect((screen.getByTestId("question-send") as HTMLButtonElement).disabled).toBe(true);
  });

  it("approve a waiting plan into each mode with its note, or ask for changes", async () => {
    const plan = (id: string, state: string): Msg => ({ id, kind: "plan", text: "1. Add the route", tool: "plan", input: {}, output: "", diff: "", state, model: "m", ts: 0 });
    const decisions: [string, string, string][] = [
      ["plan-approve", "approve", ""],
      ["plan-approve_ask", "approve_ask", "keep the tests"],
      ["plan-approve_auto", "approve_auto", ""],
      ["plan-reject", "reject", "use the old router"],
    ];
    for (const [button, decision, note] of decisions) {
      calls = [];
      renderPane(open([plan("p0", "approved"), plan("p1", "pending")], "plan"));
      expect(screen.getAllByTestId("plan-answer")).toHaveLength(1);
      if (note) fireEvent.change(screen.getByLabelText(turnText("en", "planNote")), { target: { value: `  ${note} ` } });
      fireEvent.click(screen.getByTestId(button));
      await waitFor(() => expect(sent("respond")).toEqual([{ id: "s1", request: "p1", decision, text: note }]));
      cleanup();
    }
  });

  it("a waiting call shows why the core asks, and an older one without a reason shows none", () => {
    const asking = { ...tool("wait1", "pending"), input: { body: "npm test", why: "Why: the command may change files." } };
    renderPane(open([asking]));
    expect(screen.getByTestId("pending-why").textContent).toBe("Why: the command may change files.");
    cleanup();
    renderPane(open([tool("wait2", "pending")]));
    expect(screen.queryByTestId("pending-why")).toBeNull();
  });

  it("ask a side question while the turn runs and show the answer", async () => {
    renderPane(open([], "running"));
    fireEvent.click(screen.getByTestId("compact-toggle"));
    expect((screen.getByTestId("compact") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId("side-toggle"));
    expect((screen.getByTestId("side-ask") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByTestId("side-question"), { target: { value: "What now?" } });
    fireEvent.click(screen.getByTestId("side-ask"));
    expect(await screen.findByTestId("side-answer")).toHaveProperty("textContent", "It is running the tests.");
    expect(sent("side_question")).toEqual([{ id: "s1", text: "What now?" }]);
  });

  it("compact with a focus, rewind after confirming and fork into the new session", async () => {
    const opened: string[] = [];
    renderPane(open([], "idle"), (id) => opened.push(id));
    fireEvent.click(screen.getByTestId("compact-toggle"));
    fireEvent.change(screen.getByLabelText(turnText("en", "compactFocus")), { target: { value: "the API" } });
    fireEvent.click(screen.getByTestId("compact"));
    await waitFor(() => expect(sent("compact")).toEqual([{ id: "s1", instructions: "the API" }]));
    fireEvent.click(screen.getByRole("tab", { name: /Checkpoints/ }));
    fireEvent.click(screen.getByTestId("rewind"));
    expect(sent("rewind")).toEqual([]);
    fireEvent.click(screen.getByTestId("rewind-yes"));
    await waitFor(() => expect(sent("rewind")).toEqual([{ id: "s1", checkpoint: "cp1", files: true }]));
    await waitFor(() => expect((screen.getByTestId("code-prompt") as HTMLTextAreaElement).value).toBe("Fix add"));
    fireEvent.click(screen.getByTestId("fork"));
    await waitFor(() => expect(opened).toContain("s2"));
  });

  it("send a picture with the message, or alone, from the attach button, a paste or a drop", async () => {
    renderPane(open([{ id: "u1", kind: "user", text: "Like this", tool: "", input: null, output: "", diff: "", state: "", model: "", ts: 0, image: "data:image/png;base64,AAAA" }], "idle"));
    // A stored user message shows its picture.
    expect(screen.getByTestId("msg-image").getAttribute("src")).toBe("data:image/png;base64,AAAA");
    const png = new File([new Uint8Array([137, 80, 78, 71])], "shot.png", { type: "image/png" });
    fireEvent.change(screen.getByTestId("code-attach"), { target: { files: [png] } });
    await screen.findByTestId("code-attached");
    // A picture alone is a message.
    expect((screen.getByTestId("code-send") as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByTestId("code-send"));
    await waitFor(() => expect(sent("send")).toEqual([{ id: "s1", prompt: "", image: "data:image/png;base64,iVBORw==" }]));
    expect(screen.queryByTestId("code-attached")).toBeNull();

    const gif = new File([new Uint8Array([71, 73, 70])], "a.gif", { type: "image/gif" });
    fireEvent.paste(screen.getByTestId("code-prompt"), { clipboardData: { files: [gif] } });
    await screen.findByTestId("code-attached");
    fireEvent.click(screen.getByTestId("code-remove-image"));
    expect(screen.queryByTestId("code-attached")).toBeNull();

    const composer = screen.getByTestId("code-prompt").parentElement!;
    fireEvent.drop(composer, { dataTransfer: { files: [gif], types: ["Files"] } });
    await screen.findByTestId("code-attached");
    fireEvent.change(screen.getByTestId("code-prompt"), { target: { value: "Make it so" } });
    fireEvent.click(screen.getByTestId("code-send"));
    await waitFor(() => expect(sent("send")[1]).toEqual({ id: "s1", prompt: "Make it so", image: "data:image/gif;base64,R0lG" }));

    // A file that is no picture is refused with its name, and nothing is attached.
    fireEvent.change(screen.getByTestId("code-attach"), { target: { files: [new File(["x"], "notes.txt", { type: "text/plain" })] } });
    expect((await screen.findByTestId("session-error")).textContent).toBe("“notes.txt” is no picture; only pictures can go with a message.");
    expect(screen.queryByTestId("code-attached")).toBeNull();
  });

  it("rewind only the conversation when the files box is cleared, and say so before", async () => {
    renderPane(open([], "idle"));
    fireEvent.click(screen.getByRole("tab", { name: /Checkpoints/ }));
    fireEvent.click(screen.getByTestId("rewind"));
    expect(screen.getByText(turnText("en", "rewindQuestion"))).toBeTruthy();
    fireEvent.click(screen.getByTestId("rewind-files"));
    expect(screen.getByText(turnText("en", "rewindKeepFiles"))).toBeTruthy();
    fireEvent.click(screen.getByTestId("rewind-yes"));
    await waitFor(() => expect(sent("rewind")).toEqual([{ id: "s1", checkpoint: "cp1", files: false }]));
    // The next rewind starts with the files going back again.
    fireEvent.click(screen.getByTestId("rewind"));
    expect((screen.getByTestId("rewind-files") as HTMLInputElement).checked).toBe(true);
  });

  it("keep the compaction, side question and preview rows closed until their button is pressed", () => {
    renderPane(open([], "idle"));
    for (const id of ["compact-row", "side-row", "preview-bar"]) expect(screen.queryByTestId(id)).toBeNull();
    const toggles = [
      ["compact-toggle", "compact-row"],
      ["side-toggle", "side-row"],
      ["preview-toggle", "preview-bar"],
    ] as const;
    for (const [toggle, row] of toggles) {
      fireEvent.click(screen.getByTestId(toggle));
      expect(screen.getByTestId(toggle).getAttribute("aria-expanded")).toBe("true");
      expect(screen.getByTestId(row)).toBeTruthy();
      for (const [, other] of toggles) if (other !== row) expect(screen.queryByTestId(other)).toBeNull();
    }
    fireEvent.click(screen.getByTestId("preview-toggle"));
    expect(screen.queryByTestId("preview-bar")).toBeNull();
  });

  it("name the session's mode, effort and model fields", () => {
    renderPane(open([], "idle"));
    expect((screen.getByLabelText("Permission mode") as HTMLSelectElement).value).toBe("ask");
    const effort = screen.getByLabelText("Effort") as HTMLSelectElement;
    expect(effort.value).toBe("medium");
    expect(effort.selectedOptions[0].textContent).toBe("Medium");
    const model = screen.getByLabelText("Model") as HTMLSelectElement;
    expect(model.value).toBe("");
    expect(model.selectedOptions[0].textContent).toBe("Automatic");
  });

  it("have every text in every language", () => {
    expect(LANGS_WITH_TURN_TEXTS.sort()).toEqual(["de", "en", "es", "fr", "it", "zh"]);
    for (const lang of LANGS_WITH_TURN_TEXTS) {
      for (const key of ["allow", "always", "deny", "compact", "compactNow", "open", "sideQuestion", "rewind", "fork"] as const) {
        const text = turnText(lang, key);
        expect(text.length).toBeGreaterThan(0);
        if (lang !== "en") expect(text).not.toBe(turnText("en", key));
      }
    }
  });
});

// @vitest-environment jsdom
// The code window's reach into the operations of `code_call`: steering a running turn, uploads,
// the sandbox browser preview, the sub-agent definitions and the MCP server editor.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../../api/bridge";
import { I18nContext, makeI18n } from "../../i18n";
import { AgentsPanel, toolList, type AgentView } from "./AgentsPanel";
import { FilesPane, uploadPath } from "./FilesPane";
import { McpList, serverOf, type McpServerView } from "./McpList";
import type { OpenSession } from "./model";
import { SessionPane } from "./SessionPane";
import { WORKSPACE_TEXT_LANGS, workspaceText } from "./workspaceTexts";

let calls: { method: string; params: Record<string, unknown> }[];
let answers: Record<string, (p: Record<string, unknown>) => unknown>;

const ui = (el: ReactElement) => render(<I18nContext.Provider value={makeI18n("en")}>{el}</I18nContext.Provider>);
const sent = (method: string) => calls.filter((c) => c.method === method).map((c) => c.params);

beforeEach(() => {
  calls = [];
  answers = {};
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const body = JSON.parse(String(init?.body ?? "{}")) as { method?: string; params?: Record<string, unknown> };
      const method = url === "/invoke/code_call" ? String(body.method) : url.replace("/invoke/", "");
      const params = body.params ?? {};
      calls.push({ method, params });
      const answer = answers[method];
      if (!answer) return new Response(JSON.stringify({ error: `Not available yet: ${method}.` }), { status: 422 });
      try {
        return new Response(JSON.stringify(answer(params)), { status: 200 });
      } catch (e) {
        return new Response(JSON.stringify({ error: (e as Error).message }), { status: 422 });
      }
    },
  });
});

afterEach(() => cleanup());

function session(status: string, preview?: string): OpenSession {
  return {
    thought: "",
    preview,
    session: {
      id: "s1",
      folder: "app",
      title: "t",
      created: 1,
      updated: 1,
      mode: "edits",
      model: "",
      effort: "medium",
      messages: [],
      todos: [],
      checkpoints: [],
      status,
      can_undo_rewind: false,
      parent: "",
    },
  };
}

const pane = (o: OpenSession) => ui(<SessionPane open={o} filesRefresh={0} onFilesChanged={() => undefined} onDeleted={() => undefined} />);

describe("the composer", () => {
  it("steers a running turn and sends a new one when idle", async () => {
    answers.models = () => ({ models: [] });
    answers.steer = () => ({ ok: true });
    answers.send = () => ({ ok: true });
    const cases = [
      { status: "running", method: "steer", params: { id: "s1", text: "use pytest" }, button: "code-steer" },
      { status: "idle", method: "send", params: { id: "s1", prompt: "use pytest" }, button: "code-send" },
    ];
    for (const c of cases) {
      calls = [];
      pane(session(c.status));
      fireEvent.change(screen.getByTestId("code-prompt"), { target: { value: "use pytest" } });
      await act(async () => fireEvent.click(screen.getByTestId(c.button)));
      expect(sent(c.method)).toEqual([c.params]);
      expect(sent(c.method === "steer" ? "send" : "steer")).toEqual([]);
      expect((screen.getByTestId("code-prompt") as HTMLTextAreaElement).value).toBe("");
      if (c.method === "steer") expect(screen.getByTestId("session-note").textContent).toBe("Sent to the running turn.");
      cleanup();
    }
  });

  it("shows why a steer was refused", async () => {
    answers.models = () => ({ models: [] });
    answers.steer = () => {
      throw new Error("No turn is running.");
    };
    pane(session("running"));
    fireEvent.change(screen.getByTestId("code-prompt"), { target: { value: "faster" } });
    await act(async () => fireEvent.click(screen.getByTestId("code-steer")));
    expect(screen.getByTestId("session-error").textContent).toBe("No turn is running.");
    expect((screen.getByTestId("code-prompt") as HTMLTextAreaElement).value).toBe("faster");
  });
});

describe("the preview", () => {
  it("opens the agent's last address, or another, in the sandbox browser", async () => {
    answers.models = () => ({ models: [] });
    answers.open_preview = (p) => {
      if (p.url === "http://localhost:1") throw new Error("Page http://localhost:1 could not be loaded");
      return { ok: true };
    };
    pane(session("idle", "http://localhost:5173/"));
    fireEvent.click(screen.getByTestId("preview-toggle"));
    expect((screen.getByTestId("preview-url") as HTMLInputElement).value).toBe("http://localhost:5173/");
    await act(async () => fireEvent.click(screen.getByTestId("open-preview")));
    expect(sent("open_preview")).toEqual([{ url: "http://localhost:5173/" }]);
    expect(screen.getByTestId("preview-note").textContent).toBe("Opened http://localhost:5173/ in the sandbox browser.");
    fireEvent.change(screen.getByTestId("preview-url"), { target: { value: "http://localhost:1" } });
    await act(async () => fireEvent.keyDown(screen.getByTestId("preview-url"), { key: "Enter" }));
    expect(sent("open_preview")[1]).toEqual({ url: "http://localhost:1" });
    expect(screen.getByTestId("preview-note").textContent).toBe("Page http://localhost:1 could not be loaded");
  });
});

describe("uploads", () => {
  it("places the file beside the open one or at the top", () => {
    expect(uploadPath(null, "a.png")).toBe("a.png");
    expect(uploadPath("src/app/main.py", "a.png")).toBe("src/app/a.png");
    expect(uploadPath("README.md", "a.png")).toBe("a.png");
  });

  it("sends the file's bytes as base64 and reports where it went", async () => {
    answers.tree = () => [];
    answers.upload = (p) => ({ path: `/home/velk/code/${String(p.folder)}/${String(p.path)}` });
    let changed = 0;
    ui(<FilesPane folder="app" refresh={0} onChanged={() => changed++} />);
    const file = new File([new Uint8Array([0, 255, 104, 105])], "logo.bin");
    await act(async () => fireEvent.change(screen.getByTestId("upload-file"), { target: { files: [file] } }));
    await waitFor(() => expect(sent("upload")).toEqual([{ folder: "app", path: "logo.bin", data: "AP9oaQ==" }]));
    expect(screen.getByTestId("uploaded").textContent).toBe("Uploaded to /home/velk/code/app/logo.bin");
    expect(changed).toBe(1);
  });
});

describe("the sub-agents", () => {
  const agent = (a: Partial<AgentView>): AgentView => ({ name: "x", description: "", source: "", read_only: false, tools: null, model: "", prompt: "", ...a });

  it("lists built-in, own and waiting definitions, saves one and removes a file", async () => {
    let list = [
      agent({ name: "explore", description: "Read-only research", read_only: true, tools: ["read"] }),
      agent({ name: "general" }),
      agent({ name: "explore", description: "the project's", source: ".velk/agents/explore.md", trusted: false }),
    ];
    answers.agents = () => list;
    answers.agent_save = () => ({ ok: true });
    answers.agent_delete = (p) => {
      list = list.filter((a) => a.source !== p.source);
      return { ok: true };
    };
    ui(<AgentsPanel folder="app" />);
    const panel = await screen.findByTestId("agents-panel");
    await waitFor(() => expect(panel.querySelectorAll("[data-agent]").length).toBe(3));
    const rows = [...panel.querySelectorAll("[data-agent]")];
    expect(rows.map((r) => r.getAttribute("data-trusted"))).toEqual(["yes", "yes", "no"]);
    expect(rows[2].textContent).toContain("waiting for your trust");
    expect(rows[0].textContent).toContain("built in");
    expect(rows[0].querySelector('[data-action="remove"]')).toBeNull();

    fireEvent.change(screen.getByTestId("agent-name"), { target: { value: " reviewer " } });
    fireEvent.change(screen.getByTestId("agent-tools"), { target: { value: "Read, ,Grep" } });
    fireEvent.change(screen.getByTestId("agent-prompt"), { target: { value: "Review the diff." } });
    await act(async () => fireEvent.submit(screen.getByTestId("agent-new")));
    expect(sent("agent_save")).toEqual([
      { folder: "app", name: "reviewer", description: "", tools: ["Read", "Grep"], model: "", prompt: "Review the diff.", scope: "project" },
    ]);

    await act(async () => fireEvent.click(rows[2].querySelector('[data-action="remove"]')!));
    expect(sent("agent_delete")).toEqual([{ folder: "app", source: ".velk/agents/explore.md" }]);
    await waitFor(() => expect(screen.getByTestId("agents-panel").querySelectorAll("[data-agent]").length).toBe(2));
  });

  it("reads the tool field", () => {
    expect(toolList("")).toEqual([]);
    expect(toolList(" read ,bash,, ")).toEqual(["read", "bash"]);
  });
});

describe("the MCP editor", () => {
  const server = (name: string, state: string, source: string): McpServerView => ({ name, kind: "stdio", command: "python3 s.py", source, state, error: "", tools: [] });

  it("reads a command line or an address", () => {
    expect(serverOf("  ")).toBeNull();
    expect(serverOf("https://mcp.example.org/x")).toEqual({ url: "https://mcp.example.org/x" });
    expect(serverOf("npx  -y server-x")).toEqual({ command: "npx", args: ["-y", "server-x"] });
    expect(serverOf("server")).toEqual({ command: "server" });
  });

  it("switches a project's server on and off, removes one and saves a new one", async () => {
    const listed = [server("mine", "ready", "/home/velk/.velk-code/mcp.json"), server("held", "refused", ".mcp.json"), server("on", "ready", ".mcp.json"), server("velk", "ready", "VELK")];
    answers.mcp_list = () => listed;
    answers.mcp_toggle = () => listed;
    answers.mcp_remove = () => listed.slice(1);
    answers.mcp_save = () => listed;
    ui(<McpList folder="app" />);
    const list = await screen.findByTestId("mcp-list");
    const row = (name: string) => list.querySelector(`[data-server="${name}"]`)!;
    expect(row("held").textContent).toContain("not trusted");
    // Only a project's own servers have the switch; the system's own cannot be removed.
    expect(row("mine").querySelector('[data-action="toggle"]')).toBeNull();
    expect(row("velk").querySelector('[data-action="remove"]')).toBeNull();
    expect(row("held").querySelector('[data-action="restart"]')).toBeNull();

    const cases = [
      { name: "held", action: "toggle", method: "mcp_toggle", params: { folder: "app", name: "held", on: true } },
      { name: "on", action: "toggle", method: "mcp_toggle", params: { folder: "app", name: "on", on: false } },
      { name: "mine", action: "remove", method: "mcp_remove", params: { folder: "app", name: "mine", source: "/home/velk/.velk-code/mcp.json" } },
    ];
    for (const c of cases) {
      await act(async () => fireEvent.click(screen.getByTestId("mcp-list").querySelector(`[data-server="${c.name}"] [data-action="${c.action}"]`)!));
      expect(sent(c.method).at(-1)).toEqual(c.params);
    }
    await waitFor(() => expect(screen.getByTestId("mcp-list").querySelector('[data-server="mine"]')).toBeNull());

    fireEvent.change(screen.getByTestId("mcp-new-name"), { target: { value: "docs" } });
    fireEvent.change(screen.getByTestId("mcp-new-command"), { target: { value: "python3 docs.py --port 3" } });
    await act(async () => fireEvent.submit(screen.getByTestId("mcp-new")));
    expect(sent("mcp_save")).toEqual([{ folder: "app", name: "docs", server: { command: "python3", args: ["docs.py", "--port", "3"] }, scope: "project" }]);
  });
});

describe("texts of the new controls", () => {
  it("exist in every language and fill their places", () => {
    for (const lang of WORKSPACE_TEXT_LANGS) {
      expect(workspaceText(lang, "uploaded", "/x")).toContain("/x");
      expect(workspaceText(lang, "previewOpened", "http://a")).toContain("http://a");
      expect(workspaceText(lang, "state_refused")).not.toBe("");
    }
  });
});

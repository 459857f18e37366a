// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { configureBridge } from "../../api/bridge";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "../../api/events";
import { I18nContext, formatDateTime, makeI18n } from "../../i18n";
import { GitPanel, gitErrorText } from "./GitPanel";
import { McpList } from "./McpList";
import { StagedFiles } from "./StagedFiles";
import { TerminalPane } from "./TerminalPane";
import { WORKSPACE_TEXT_LANGS, workspaceText } from "./workspaceTexts";

// The terminal emulator needs a real canvas; the tests keep what the pane hands it. The fit addon
// sizes a screen to `box`, the size its box has in the test's layout.
const screens = vi.hoisted(() => [] as { written: string[]; type: (d: string) => void; disabled: boolean; cols: number; rows: number }[]);
const box = vi.hoisted(() => ({ cols: 132, rows: 33 }));
vi.mock("@xterm/xterm", () => ({
  Terminal: class {
    written: string[] = [];
    disabled = false;
    cols = 80;
    rows = 24;
    private input: ((d: string) => void) | null = null;
    private resized: ((s: { cols: number; rows: number }) => void) | null = null;
    options = new Proxy({} as Record<string, unknown>, {
      set: (o, k, v) => {
        if (k === "disableStdin") this.disabled = Boolean(v);
        o[k as string] = v;
        return true;
      },
    });
    constructor() {
      screens.push(this as never);
    }
    open() {}
    loadAddon(addon: { activate: (t: unknown) => void }) {
      addon.activate(this);
    }
    resize(cols: number, rows: number) {
      this.cols = cols;
      this.rows = rows;
      this.resized?.({ cols, rows });
    }
    write(d: string) {
      this.written.push(d);
    }
    type(d: string) {
      this.input?.(d);
    }
    onData(h: (d: string) => void) {
      this.input = h;
      return { dispose: () => (this.input = null) };
    }
    onResize(h: (s: { cols: number; rows: number }) => void) {
      this.resized = h;
      return { dispose: () => (this.resized = null) };
    }
    dispose() {}
  },
}));
vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    private term: { cols: number; rows: number; resize: (c: number, r: number) => void } | null = null;
    activate(t: never) {
      this.term = t;
    }
    fit() {
      if (this.term && (this.term.cols !== box.cols || this.term.rows !== box.rows)) this.term.resize(box.cols, box.rows);
    }
  },
}));
vi.mock("@xterm/xterm/css/xterm.css", () => ({}));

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
let calls: { url: string; method?: string; params?: Record<string, unknown>; body: Record<string, unknown> }[];
let answers: Record<string, (p: Record<string, unknown>) => unknown>;

const ui = (el: ReactElement) => render(<I18nContext.Provider value={makeI18n("en")}>{el}</I18nContext.Provider>);

beforeEach(() => {
  calls = [];
  answers = {};
  screens.length = 0;
  Object.assign(box, { cols: 132, rows: 33 });
  source = new Source();
  setEventSourceFactory(() => source);
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const body = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      const method = url === "/invoke/code_call" ? String(body.method) : url.replace("/invoke/", "");
      const params = (url === "/invoke/code_call" ? body.params : body) as Record<string, unknown>;
      calls.push({ url, method, params, body });
      const answer = answers[method];
      if (!answer) return new Response(JSON.stringify({ error: `Not available yet: ${method}.` }), { status: 422 });
      try {
        return new Response(JSON.stringify(answer(params ?? {})), { status: 200 });
      } catch (e) {
        return new Response(JSON.stringify({ error: (e as Error).message }), { status: 422 });
      }
    },
  });
});

afterEach(() => {
  cleanup();
  closeEvents();
});

const sent = (method: string) => calls.filter((c) => c.method === method).map((c) => c.params);

describe("the git panel", () => {
  beforeEach(() => {
    answers.git_status = () => ({
      repo: true,
      branch: "main",
      upstream: "origin/main",
      ahead: 1,
      behind: 0,
      files: [
        { path: "app.py", index: ".", work: "M" },
        { path: "new.txt", index: "?", work: "?" },
      ],
    });
    answers.git_log = () => [{ hash: "a".repeat(40), short: "aaaaaaa", author: "Ann", date: "2026-01-01T09:30:00+00:00", subject: "First" }];
    answers.git_branches = () => [
      { current: true, name: "main", remote: false },
      { current: false, name: "feature", remote: false },
    ];
    answers.git_check = () => ({ repo: true, missing: ["git_no_remote", "git_no_auth"] });
    answers.git_diff = (p) => ({ diff: `--- a/${p.path}\n+++ b/${p.path}\n-old\n+new` });
    answers.git_commit = () => ({ commit: "bbbbbbb Second" });
    answers.git_checkout = () => ({ ok: true });
    answers.git_push = () => {
      throw new Error("git_no_auth\nAuthentication failed for the remote.");
    };
  });

  it("shows status, a file's diff, history, branches and what is missing before a push", async () => {
    ui(<GitPanel folder="demo" />);
    expect((await screen.findByTestId("git-branch")).textContent).toBe("Branch main");
    // A file git does not track yet is called new in words, not git's "??".
    const flags = [...screen.getByTestId("git-files").querySelectorAll("[data-file]")].map((b) => b.textContent);
    expect(flags).toEqual([".M app.py", "new new.txt"]);
    fireEvent.click(screen.getByText("app.py"));
    expect((await screen.findByTestId("git-diff")).textContent).toContain("+new");
    expect(sent("git_diff")[0]).toEqual({ folder: "demo", path: "app.py", staged: false });
    expect(screen.getByTestId("git-log").textContent).toContain("First");
    // The commit's time as the user's language and clock write it, not git's ISO text.
    expect(screen.getByTestId("git-log").textContent).toContain(`Ann · ${formatDateTime("en-US", "2026-01-01T09:30:00+00:00")}`);
    expect(screen.getByTestId("git-log").textContent).not.toContain("T09:30");
    expect([...screen.getByTestId("git-check").querySelectorAll("[data-missing]")].map((e) => e.textContent)).toEqual([
      "No remote address (origin).",
      "No working sign-in for the remote.",
    ]);
    fireEvent.click(screen.getByText("Switch"));
    await waitFor(() => expect(sent("git_checkout")).toEqual([{ folder: "demo", branch: "feature" }]));
  });

  it("commits everything when nothing is staged and shows a failure without its code line", async () => {
    ui(<GitPanel folder="demo" />);
    fireEvent.change(await screen.findByTestId("git-message"), { target: { value: "Second" } });
    await act(async () => fireEvent.click(screen.getByTestId("git-commit")));
    expect(sent("git_commit")).toEqual([{ folder: "demo", message: "Second", all: true }]);
    expect((await screen.findByTestId("git-note")).textContent).toBe("Committed: bbbbbbb Second");
    await act(async () => fireEvent.click(screen.getByTestId("git_push")));
    expect((await screen.findByRole("alert")).textContent).toBe("Authentication failed for the remote.");
  });

  it("asks before a commit or push that would start the repository's hooks and sends the user's word", async () => {
    answers.git_commit = (p) => {
      if (!p.hooks) throw new Error("git_hooks\nThis repository's hooks would run now: pre-commit. Run them, or go on without them?");
      return { commit: "ccccccc Third" };
    };
    answers.git_push = (p) => {
      if (!p.hooks) throw new Error("git_hooks\nThis repository's hooks would run now: pre-push. Run them, or go on without them?");
      return { output: "pushed" };
    };
    ui(<GitPanel folder="demo" />);
    fireEvent.change(await screen.findByTestId("git-message"), { target: { value: "Third" } });
    await act(async () => fireEvent.click(screen.getByTestId("git-commit")));
    expect((await screen.findByTestId("git-hooks-ask")).textContent).toContain("pre-commit");
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => fireEvent.click(screen.getByTestId("git-hooks-off")));
    expect(sent("git_commit")).toEqual([
      { folder: "demo", message: "Third", all: true },
      { folder: "demo", message: "Third", all: true, hooks: "off" },
    ]);
    expect((await screen.findByTestId("git-note")).textContent).toBe("Committed: ccccccc Third");
    expect(screen.queryByTestId("git-hooks-ask")).toBeNull();
    await act(async () => fireEvent.click(screen.getByTestId("git_push")));
    expect((await screen.findByTestId("git-hooks-ask")).textContent).toContain("pre-push");
    await act(async () => fireEvent.click(screen.getByTestId("git-hooks-run")));
    expect(sent("git_push")).toEqual([{ folder: "demo" }, { folder: "demo", hooks: "run" }]);
    expect((await screen.findByTestId("git-note")).textContent).toBe("pushed");
  });

  it("asks the same before switching branches and stashing, which start hooks too", async () => {
    for (const method of ["git_checkout", "git_stash"]) {
      answers[method] = (p) => {
        if (!p.hooks) throw new Error("git_hooks\nThis repository's hooks would run now: post-checkout. Run them, or go on without them?");
        return { output: `${method} done` };
      };
    }
    ui(<GitPanel folder="demo" />);
    fireEvent.click(await screen.findByText("Switch"));
    expect((await screen.findByTestId("git-hooks-ask")).textContent).toContain("post-checkout");
    await act(async () => fireEvent.click(screen.getByTestId("git-hooks-off")));
    expect(sent("git_checkout")).toEqual([
      { folder: "demo", branch: "feature" },
      { folder: "demo", branch: "feature", hooks: "off" },
    ]);
    await act(async () => fireEvent.click(screen.getByTestId("git-stash")));
    expect((await screen.findByTestId("git-hooks-ask")).textContent).toContain("post-checkout");
    await act(async () => fireEvent.click(screen.getByTestId("git-hooks-run")));
    expect(sent("git_stash")).toEqual([
      { folder: "demo", op: "push" },
      { folder: "demo", op: "push", hooks: "run" },
    ]);
    expect((await screen.findByTestId("git-note")).textContent).toBe("git_stash done");
  });

  it("shows a commit's changes and a file's last committed version, and amends on request", async () => {
    answers.git_show = (p) => ({ diff: `commit ${p.rev}\n+added in First` });
    answers.git_file_at = (p) => (p.path === "app.py" ? { content: "print('old')\n", exists: true } : { content: "", exists: false });
    ui(<GitPanel folder="demo" />);
    fireEvent.click(await screen.findByText("First"));
    await waitFor(() => expect(screen.getByTestId("git-diff").textContent).toContain("+added in First"));
    expect(sent("git_show")).toEqual([{ folder: "demo", rev: "a".repeat(40) }]);
    // The untracked file has no committed version to show; the changed one has.
    expect(screen.getAllByTestId("git-file-at")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("git-file-at"));
    await waitFor(() => expect(screen.getByTestId("git-diff").textContent).toBe("print('old')\n\n"));
    expect(sent("git_file_at")).toEqual([{ folder: "demo", path: "app.py" }]);
    fireEvent.change(screen.getByTestId("git-message"), { target: { value: "First, fixed" } });
    fireEvent.click(screen.getByTestId("git-amend"));
    await act(async () => fireEvent.click(screen.getByTestId("git-commit")));
    expect(sent("git_commit")).toEqual([{ folder: "demo", message: "First, fixed", all: true, amend: true }]);
    expect((screen.getByTestId("git-amend") as HTMLInputElement).checked).toBe(false);
  });

  it("merges a branch, deletes one (forced only after git refuses an unmerged one), and force-pushes after asking", async () => {
    answers.git_merge = () => ({ output: "Fast-forward" });
    answers.git_delete_branch = (p) => {
      if (!p.force) throw new Error("error: the branch 'feature' is not fully merged.");
      return { ok: true };
    };
    answers.git_push = (p) => ({ output: p.force ? "forced" : "pushed" });
    ui(<GitPanel folder="demo" />);
    const merge = await screen.findByTestId("git-merge-feature");
    await act(async () => fireEvent.click(merge));
    expect(sent("git_merge")).toEqual([{ folder: "demo", branch: "feature" }]);
    expect((await screen.findByTestId("git-note")).textContent).toBe("Fast-forward");
    fireEvent.click(screen.getByTestId("git-delete-feature"));
    expect(sent("git_delete_branch")).toEqual([]);
    await act(async () => fireEvent.click(screen.getByTestId("git-delete-feature-yes")));
    expect((await screen.findByRole("alert")).textContent).toContain("not fully merged");
    fireEvent.click(await screen.findByTestId("git-force-delete-feature"));
    await act(async () => fireEvent.click(screen.getByTestId("git-force-delete-feature-yes")));
    expect(sent("git_delete_branch")).toEqual([
      { folder: "demo", branch: "feature", force: false },
      { folder: "demo", branch: "feature", force: true },
    ]);
    await waitFor(() => expect(screen.queryByTestId("git-force-delete-feature")).toBeNull());
    fireEvent.click(screen.getByTestId("git-force-push"));
    await act(async () => fireEvent.click(screen.getByTestId("git-force-push-yes")));
    expect(sent("git_push")).toEqual([{ folder: "demo", force: true }]);
    expect((await screen.findByTestId("git-note")).textContent).toBe("forced");
  });

  it("lists the remotes and sets one, and lists and drops stashes", async () => {
    let remotes: { name: string; url: string }[] = [];
    answers.git_remote = () => remotes;
    answers.git_set_remote = (p) => ((remotes = [{ name: (p.name as string) ?? "origin", url: p.url as string }]), { ok: true });
    answers.git_stash = (p) => ({ output: p.op === "list" ? "stash@{0}: On main: VELK\n" : "Dropped refs/stash@{0}" });
    ui(<GitPanel folder="demo" />);
    expect((await screen.findByText("No remotes yet."))).toBeTruthy();
    fireEvent.change(screen.getByTestId("git-remote-url"), { target: { value: " https://github.com/ann/demo.git " } });
    await act(async () => fireEvent.click(screen.getByTestId("git-set-remote")));
    expect(sent("git_set_remote")).toEqual([{ folder: "demo", url: "https://github.com/ann/demo.git" }]);
    await waitFor(() => expect(screen.getByTestId("git-remotes").textContent).toBe("origin https://github.com/ann/demo.git"));
    await act(async () => fireEvent.click(screen.getByTestId("git-stash-list")));
    expect((await screen.findByTestId("git-note")).textContent).toBe("stash@{0}: On main: VELK");
    fireEvent.click(screen.getByTestId("git-stash-drop"));
    await act(async () => fireEvent.click(screen.getByTestId("git-stash-drop-yes")));
    expect(sent("git_stash")).toEqual([
      { folder: "demo", op: "list" },
      { folder: "demo", op: "drop" },
    ]);
    expect((await screen.findByTestId("git-note")).textContent).toBe("Dropped refs/stash@{0}");
  });

  it("asks about the hooks before dropping a stash or deleting a branch too", async () => {
    answers.git_stash = (p) => {
      if (!p.hooks) throw new Error("git_hooks\nThis repository's hooks would run now: post-checkout. Run them, or go on without them?");
      return { output: "Dropped" };
    };
    answers.git_delete_branch = (p) => {
      if (!p.hooks) throw new Error("git_hooks\nThis repository's hooks would run now: reference-transaction. Run them, or go on without them?");
      return { ok: true };
    };
    ui(<GitPanel folder="demo" />);
    fireEvent.click(await screen.findByTestId("git-stash-drop"));
    await act(async () => fireEvent.click(screen.getByTestId("git-stash-drop-yes")));
    expect((await screen.findByTestId("git-hooks-ask")).textContent).toContain("post-checkout");
    await act(async () => fireEvent.click(screen.getByTestId("git-hooks-off")));
    expect(sent("git_stash")).toEqual([
      { folder: "demo", op: "drop" },
      { folder: "demo", op: "drop", hooks: "off" },
    ]);
    fireEvent.click(screen.getByTestId("git-delete-feature"));
    await act(async () => fireEvent.click(screen.getByTestId("git-delete-feature-yes")));
    expect((await screen.findByTestId("git-hooks-ask")).textContent).toContain("reference-transaction");
    await act(async () => fireEvent.click(screen.getByTestId("git-hooks-run")));
    expect(sent("git_delete_branch")).toEqual([
      { folder: "demo", branch: "feature", force: false },
      { folder: "demo", branch: "feature", force: false, hooks: "run" },
    ]);
  });

  it("reloads when the folder's files change and offers to start a repository where there is none", async () => {
    let repo = false;
    answers.git_status = () => (repo ? { repo: true, branch: "main", files: [] } : { repo: false });
    answers.git_init = () => ((repo = true), { ok: true });
    ui(<GitPanel folder="demo" />);
    const init = await screen.findByTestId("git-init");
    await act(async () => fireEvent.click(init));
    expect(sent("git_init")).toEqual([{ folder: "demo" }]);
    expect(await screen.findByText("No changes.")).toBeTruthy();
    const before = sent("git_status").length;
    source.push("code-event", { kind: "files", folder: "other" });
    source.push("code-event", { kind: "files", folder: "demo" });
    await waitFor(() => expect(sent("git_status").length).toBe(before + 1));
  });

  it("shows why the status could not be read", async () => {
    answers.git_status = () => {
      throw new Error("The sandbox is not set up.");
    };
    ui(<GitPanel folder="demo" />);
    expect((await screen.findByRole("alert")).textContent).toBe("The sandbox is not set up.");
  });

  it.each([
    ["git_no_auth\nPlease sign in.", "Please sign in."],
    ["bad revision", "bad revision"],
    ["Not a code\nsecond line", "Not a code\nsecond line"],
  ])("shows %j as %j", (raw, shown) => expect(gitErrorText(raw)).toBe(shown));
});

describe("terminals", () => {
  it("open in the folder, show output events, send keystrokes and mark their end", async () => {
    answers.term_open = () => ({ id: "t0000abcd" });
    answers.term_write = () => ({ ok: true });
    answers.term_close = () => ({ ok: true });
    const view = ui(<TerminalPane folder="demo" />);
    const open = await screen.findByTestId("new-terminal");
    await act(async () => fireEvent.click(open));
    expect(sent("term_open")).toEqual([{ folder: "demo", cols: 132, rows: 33 }]);
    expect(await screen.findByTestId("term-t0000abcd")).toBeTruthy();
    const screenOf = screens[screens.length - 1];
    source.push("code-event", { kind: "term", id: "t0000abcd", data: "README.md\r\n" });
    source.push("code-event", { kind: "term", id: "t-other", data: "not ours" });
    expect(screenOf.written).toEqual(["README.md\r\n"]);
    act(() => screenOf.type("ls\r"));
    await waitFor(() => expect(sent("term_write")).toEqual([{ id: "t0000abcd", data: "ls\r" }]));
    source.push("code-event", { kind: "term_exit", id: "t0000abcd" });
    expect(await screen.findByText("The terminal has ended.")).toBeTruthy();
    await waitFor(() => expect(screenOf.disabled).toBe(true));
    view.unmount();
    expect(sent("term_close")).toEqual([]);
  });

  it("bring back the folder's shells that still run from before a reload, and close them with the view", async () => {
    answers.term_list = () => [
      { id: "t0000aaaa", root: "/home/velk/code/demo" },
      { id: "t0000bbbb", root: "/home/velk/code/other" },
    ];
    answers.term_write = () => ({ ok: true });
    answers.term_resize = () => ({ ok: true });
    answers.term_close = () => ({ ok: true });
    const view = ui(<TerminalPane folder="demo" />);
    expect(await screen.findByTestId("term-t0000aaaa")).toBeTruthy();
    expect(screen.queryByTestId("term-t0000bbbb")).toBeNull();
    expect(sent("term_open")).toEqual([]);
    const screenOf = screens[screens.length - 1];
    // It runs already: it takes this screen's size at once, and shows and takes input from here on.
    await waitFor(() => expect(sent("term_resize")).toEqual([{ id: "t0000aaaa", cols: 132, rows: 33 }]));
    source.push("code-event", { kind: "term", id: "t0000aaaa", data: "still here\r\n" });
    expect(screenOf.written).toEqual(["still here\r\n"]);
    act(() => screenOf.type("pwd\r"));
    await waitFor(() => expect(sent("term_write")).toEqual([{ id: "t0000aaaa", data: "pwd\r" }]));
    view.unmount();
    expect(sent("term_close")).toEqual([{ id: "t0000aaaa" }]);
  });

  it("open the shell at the size the screen shows and tell it every new size once it runs", async () => {
    answers.term_open = () => ({ id: "t0000abcd" });
    answers.term_resize = () => ({ ok: true });
    ui(<TerminalPane folder="demo" />);
    await act(async () => fireEvent.click(await screen.findByTestId("new-terminal")));
    await screen.findByTestId("term-t0000abcd");
    const screenOf = screens[screens.length - 1];
    expect(sent("term_open")).toEqual([{ folder: "demo", cols: screenOf.cols, rows: screenOf.rows }]);
    // The window narrows before the shell has printed: it cannot take a size yet, so it gets it then.
    box.cols = 90;
    act(() => window.dispatchEvent(new Event("resize")));
    expect(sent("term_resize")).toEqual([]);
    source.push("code-event", { kind: "term", id: "t0000abcd", data: "$ " });
    await waitFor(() => expect(sent("term_resize")).toEqual([{ id: "t0000abcd", cols: 90, rows: 33 }]));
    // Each later change goes out once; a resize to the same size sends nothing.
    box.rows = 20;
    act(() => window.dispatchEvent(new Event("resize")));
    act(() => window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(sent("term_resize")).toEqual([{ id: "t0000abcd", cols: 90, rows: 33 }, { id: "t0000abcd", cols: 90, rows: 20 }]));
    expect([screenOf.cols, screenOf.rows]).toEqual([90, 20]);
  });

  it("send keystrokes in the order typed, one write at a time, whatever order the answers take", async () => {
    // Each write is held until the test lets it go; keys typed meanwhile must wait and go out together.
    const held: (() => void)[] = [];
    let inFlight = 0;
    let most = 0;
    const arrived: string[] = [];
    configureBridge({
      baseUrl: "",
      token: "t",
      fetch: async (_url, init) => {
        const body = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
        if (body.method === "term_open") return new Response(JSON.stringify({ id: "t0000abcd" }), { status: 200 });
        if (body.method === "term_list") return new Response(JSON.stringify([]), { status: 200 });
        inFlight++;
        most = Math.max(most, inFlight);
        arrived.push(String((body.params as Record<string, unknown>).data));
        await new Promise<void>((go) => held.push(go));
        inFlight--;
        return new Response(JSON.stringify({ ok: true }), { status: 200 });
      },
    });
    ui(<TerminalPane folder="demo" />);
    await act(async () => fireEvent.click(await screen.findByTestId("new-terminal")));
    await screen.findByTestId("term-t0000abcd");
    const screenOf = screens[screens.length - 1];
    act(() => ["l", "s", "\r"].forEach((key) => screenOf.type(key)));
    await waitFor(() => expect(held.length).toBe(1));
    act(() => screenOf.type("x"));
    // The later answer first: the earlier request is still held.
    while (held.length > 0) {
      await act(async () => held.pop()?.());
      await act(async () => new Promise<void>((r) => setTimeout(r, 0)));
    }
    await waitFor(() => expect(arrived.join("")).toBe("ls\rx"));
    expect(most).toBe(1);
  });

  it("show the refusal when no more terminals may open, and close open ones with the view", async () => {
    let n = 0;
    answers.term_open = () => {
      if (n++ > 0) throw new Error("At most 8 terminals at a time.");
      return { id: "t00000001" };
    };
    answers.term_close = () => ({ ok: true });
    const view = ui(<TerminalPane folder="demo" />);
    const open = await screen.findByTestId("new-terminal");
    await act(async () => fireEvent.click(open));
    await act(async () => fireEvent.click(open));
    expect((await screen.findByRole("alert")).textContent).toBe("At most 8 terminals at a time.");
    view.unmount();
    await waitFor(() => expect(sent("term_close")).toEqual([{ id: "t00000001" }]));
  });
});

describe("the MCP list", () => {
  it("shows each server's state and starts one on request", async () => {
    const server = (name: string, state: string, error = "") => ({ name, kind: "stdio", command: "python3 s.py", source: ".mcp.json", state, error, tools: [] as unknown[] });
    answers.mcp_list = () => [server("files", "stopped"), server("web", "error", "connection refused"), server("theirs", "waiting")];
    answers.mcp_restart = () => [{ ...server("files", "ready"), tools: [{ name: "read", description: "", read_only: true }] }];
    ui(<McpList folder="demo" />);
    const list = await screen.findByTestId("mcp-list");
    expect([...list.querySelectorAll("[data-server]")].map((e) => e.getAttribute("data-state"))).toEqual(["stopped", "error", "waiting"]);
    expect(list.textContent).toContain("connection refused");
    expect(list.querySelector('[data-server="theirs"] [data-action="restart"]')).toBeNull();
    await act(async () => fireEvent.click(screen.getByText("Start")));
    expect(sent("mcp_restart")).toEqual([{ folder: "demo", name: "files" }]);
    await waitFor(() => expect(screen.getByTestId("mcp-list").textContent).toContain("· 1 tool"));
    expect(screen.getByTestId("mcp-list").textContent).not.toContain("1 tools");
  });
});

describe("the export list", () => {
  it("stages a folder's file, shows its diff and exports it; a blocked type has only its reason", async () => {
    let staged: unknown[] = [
      {
        id: "stage-0000000b",
        filename: "run.exe",
        relative_path: "demo/run.exe",
        size_bytes: 2,
        is_new: true,
        is_blocked: true,
        block_reason: "Security block: “run.exe” is a blocked file type and will not be copied to this computer.",
        is_binary: true,
        diff_lines: [],
        lines_added: 0,
        lines_removed: 0,
      },
    ];
    const notes = {
      id: "stage-0000000a",
      filename: "notes.md",
      relative_path: "demo/notes.md",
      size_bytes: 4,
      is_new: false,
      is_blocked: false,
      block_reason: null,
      is_binary: false,
      diff_lines: [
        { tag: "delete", content: "old", old_line_num: 1, new_line_num: null },
        { tag: "insert", content: "new", old_line_num: null, new_line_num: 1 },
      ],
      lines_added: 1,
      lines_removed: 1,
    };
    answers.get_staged_files = () => staged;
    answers.export_file = () => ((staged = [notes, ...staged]), notes);
    answers.approve_and_export_file = (p) => ((staged = staged.filter((s) => (s as { id: string }).id !== p.stagedId)), { success: true, exported_path: "/ws/demo/notes.md", message: "" });
    ui(<StagedFiles folder="demo" />);
    expect((await screen.findByTestId("block-reason")).textContent).toContain("“run.exe” is a blocked file type");
    expect(screen.queryByTestId("approve-export")).toBeNull();
    fireEvent.change(screen.getByTestId("stage-path"), { target: { value: "notes.md" } });
    await act(async () => fireEvent.click(screen.getByTestId("stage-file")));
    expect(sent("export_file")).toEqual([{ folder: "demo", path: "notes.md" }]);
    expect((await screen.findByTestId("staged-diff")).textContent).toBe("-old\n+new\n");
    await act(async () => fireEvent.click(screen.getByTestId("approve-export")));
    expect(calls.find((c) => c.method === "approve_and_export_file")?.body).toEqual({ stagedId: "stage-0000000a" });
    expect((await screen.findByTestId("export-note")).textContent).toBe("Exported to /ws/demo/notes.md");
    expect(document.querySelectorAll("[data-staged]")).toHaveLength(1);
  });
});

describe("workspace texts", () => {
  it("exist in all six languages with their placeholders", () => {
    expect([...WORKSPACE_TEXT_LANGS].sort()).toEqual(["de", "en", "es", "fr", "it", "zh"]);
    for (const lang of WORKSPACE_TEXT_LANGS) {
      expect(workspaceText(lang, "aheadBehind", 3, 4)).toMatch(/3.*4/);
      expect(workspaceText(lang, "exportedTo", "/x")).toContain("/x");
    }
  });
});

// @vitest-environment jsdom
// The Tasks view reads the core's {entries, seen}, a failing view stays inside its boundary, the
// sidebar's search asks the core, projects are managed from the window, provider keys are
// entered masked, and the About tab lists the components.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { configureBridge } from "./api/bridge";
import { closeEvents, dispatchEvent, setEventSourceFactory, type EventSourceLike } from "./api/events";
import { ViewBoundary } from "./components/ErrorBoundary";
import { COMPONENTS } from "./settings/tabs/components";
import { activityEntries } from "./views/TasksView";

interface Call {
  name: string;
  args: Record<string, unknown>;
}

function fakeCore(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Call[] = [];
  const settings: Record<string, unknown> = { language: "en", ui_theme: "light", api_keys: { openrouter: "", openai: "••••abcd" } };
  const base: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_settings: () => settings,
    get_language_info: () => ({ system: "en", resolved: "en" }),
    set_settings: (a) => {
      Object.assign(settings, a.patch as object);
      return settings;
    },
    list_chats: () => [],
    list_projects: () => [{ id: "default", name: "General", active: true, is_default: true, notes: 2 }],
  };
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      calls.push({ name, args });
      const h = handlers[name] ?? base[name];
      if (!h) return new Response(JSON.stringify({ error: `Command ${name} is not available yet` }), { status: 422 });
      return new Response(JSON.stringify(h(args) ?? null), { status: 200 });
    },
  });
  return { calls, settings };
}

class QuietSource implements EventSourceLike {
  onmessage = null;
  onerror = null;
  onopen = null;
  close() {}
}

beforeEach(() => {
  localStorage.clear();
  setEventSourceFactory(() => new QuietSource());
});

afterEach(() => {
  cleanup();
  closeEvents();
});

describe("tasks", () => {
  it("reads the entries of the core's answer and any older list shape", () => {
    const e = { id: "1", ts: 5, kind: "chat", status: "done", title: "T" };
    expect(activityEntries({ entries: [e], seen: 3 })).toEqual([e]);
    expect(activityEntries([e])).toEqual([e]);
    expect(activityEntries({ seen: 3 })).toEqual([]);
    expect(activityEntries(null)).toEqual([]);
  });

  it("shows the entries of {entries, seen} without blanking the window", async () => {
    fakeCore({ list_activity: () => ({ entries: [{ id: "a", ts: 1000, kind: "chat", status: "done", title: "Weekly report" }], seen: 0 }) });
    render(<App />);
    fireEvent.click(await screen.findByTestId("nav-tasks"));
    expect(await screen.findByText("Weekly report")).toBeTruthy();
    expect(screen.getByTestId("new-chat")).toBeTruthy();
  });

  it("keeps what the user has seen, newest first, and marks only what came after the seen time", async () => {
    const entry = (id: string, ts: number, title: string) => ({ id, ts, kind: "task", status: "completed", title, chat: "", session: "", cost: 0, place: "pc" });
    fakeCore({ list_activity: () => ({ entries: [entry("a", 1000, "Sort the photos"), entry("c", 3000, "Book the train"), entry("b", 2000, "Weekly report")], seen: 2000 }) });
    render(<App />);
    fireEvent.click(await screen.findByTestId("nav-tasks"));
    const rows = (await screen.findByTestId("task-rows")).querySelectorAll("li");
    expect([...rows].map((r) => r.querySelector(".row-title")?.textContent)).toEqual(["Book the train", "Weekly report", "Sort the photos"]);
    expect([...rows].map((r) => r.querySelector("[data-testid=task-new]")?.textContent ?? "")).toEqual(["New", "", ""]);
  });
});

describe("view boundary", () => {
  function Broken(): never {
    throw new Error("r is not iterable");
  }
  it("keeps a failure inside its view and can show it again", () => {
    const original = console.error;
    console.error = () => undefined;
    try {
      render(
        <div>
          <span>sidebar stays</span>
          <ViewBoundary name="tasks">
            <Broken />
          </ViewBoundary>
        </div>,
      );
      expect(screen.getByText("sidebar stays")).toBeTruthy();
      expect(screen.getByTestId("view-failed").textContent).toContain("r is not iterable");
    } finally {
      console.error = original;
    }
  });
});

describe("sidebar search", () => {
  it("asks the core, so words of answers are found", async () => {
    const { calls } = fakeCore({
      search_chats: (a) => (a.query === "lisbon" ? [{ id: "c1", title: "Trip", updated: 1, snippet: "…flights to Lisbon…" }] : []),
    });
    render(<App />);
    fireEvent.change(await screen.findByTestId("chat-search"), { target: { value: "lisbon" } });
    expect(await screen.findByText("…flights to Lisbon…")).toBeTruthy();
    expect(screen.getByText("Trip")).toBeTruthy();
    expect(calls.find((c) => c.name === "search_chats")?.args).toEqual({ project: "default", query: "lisbon" });
  });
});

describe("projects", () => {
  it("creates a project, which becomes active, from the window", async () => {
    let list = [{ id: "default", name: "General", active: true, is_default: true, notes: 2 }];
    const { calls } = fakeCore({
      list_projects: () => list,
      create_project: (a) => {
        list = [{ ...list[0], active: false }, { id: "p2", name: String(a.name), active: true, is_default: false, notes: 3 }];
        return list;
      },
      switch_project: () => null,
    });
    render(<App />);
    fireEvent.click(await screen.findByTestId("manage-projects"));
    fireEvent.change(await screen.findByTestId("project-name"), { target: { value: "Garden" } });
    fireEvent.click(screen.getByTestId("project-create"));
    await waitFor(() => expect(calls.some((c) => c.name === "switch_project" && c.args.id === "p2")).toBe(true));
    expect(calls.find((c) => c.name === "create_project")?.args).toEqual({ name: "Garden", description: "", activate: true });
    expect(((await screen.findByTestId("project-select")) as HTMLSelectElement).value).toBe("p2");
  });
});

describe("provider keys", () => {
  it("stores a typed key and sends the others back masked", async () => {
    const { calls } = fakeCore({});
    render(<App />);
    fireEvent.click(await screen.findByTestId("open-settings"));
    fireEvent.click(await screen.findByRole("tab", { name: "AI" }));
    const input = (await screen.findByTestId("key-anthropic")) as HTMLInputElement;
    expect(input.type).toBe("password");
    expect(screen.getByTestId("key-state-openai").textContent).toContain("••••abcd");
    fireEvent.change(input, { target: { value: "sk-ant-new-key" } });
    fireEvent.click(screen.getByTestId("key-save-anthropic"));
    await waitFor(() => expect(calls.some((c) => c.name === "set_settings")).toBe(true));
    const patch = calls.find((c) => c.name === "set_settings")?.args.patch as { api_keys: Record<string, string> };
    expect(patch.api_keys.anthropic).toBe("sk-ant-new-key");
    expect(patch.api_keys.openai).toBe("••••abcd");
  });

  it("stores the OpenRouter key through its own command, which applies it", async () => {
    const { calls } = fakeCore({ save_openrouter_key: () => null });
    render(<App />);
    fireEvent.click(await screen.findByTestId("open-settings"));
    fireEvent.click(await screen.findByRole("tab", { name: "AI" }));
    fireEvent.change(await screen.findByTestId("key-openrouter"), { target: { value: " sk-or-new-key " } });
    fireEvent.click(screen.getByTestId("key-save-openrouter"));
    await waitFor(() => expect(calls.find((c) => c.name === "save_openrouter_key")?.args).toEqual({ key: "sk-or-new-key" }));
    expect(calls.some((c) => c.name === "set_settings")).toBe(false);
  });
});

describe("about", () => {
  it("lists every component with version, licence, homepage and kind", async () => {
    fakeCore({ get_app_info: () => ({ name: "VELK", version: "1.2.10", build: "x", data_dir: "/d", workspace_dir: "/w", log_file: "/l" }) });
    render(<App />);
    fireEvent.click(await screen.findByTestId("open-settings"));
    fireEvent.click(await screen.findByRole("tab", { name: "About" }));
    const table = await screen.findByTestId("components");
    expect(table.querySelectorAll("tbody tr").length).toBe(COMPONENTS.length);
    for (const c of COMPONENTS) {
      expect(c.version).not.toBe("");
      expect(c.homepage.startsWith("https://")).toBe(true);
    }
    expect(table.textContent).toContain("React");
    expect(table.textContent).toContain("front-end package");
  });
  it("checks for updates, shows the offer, its progress, and skips or installs it", async () => {
    const idle = { state: "idle", current: "1.2.10", info: null, downloaded: 0, total: 0, error: "", checked_at: "" };
    const info = { version: "1.2.11", current: "1.2.10", notes: "Faster start", date: "" };
    const available = { ...idle, state: "available", info, checked_at: "2025-03-01T08:15:42.004+00:00" };
    const { calls, settings } = fakeCore({
      get_app_info: () => ({ name: "VELK", version: "1.2.10", build: "x", data_dir: "/d", workspace_dir: "/w", log_file: "/l" }),
      get_update_status: () => idle,
      check_for_update: () => available,
      install_update: () => null,
      skip_update: (a) => {
        settings.update_skip_version = a.version;
        return settings;
      },
    });
    render(<App />);
    fireEvent.click(await screen.findByTestId("open-settings"));
    fireEvent.click(await screen.findByRole("tab", { name: "About" }));
    fireEvent.click(await screen.findByRole("button", { name: "Check for updates" }));
    const offer = await screen.findByTestId("update-offer");
    expect(offer.textContent).toContain("Version 1.2.11 is available.");
    expect(offer.textContent).toContain("Faster start");

    // Progress comes as events; the counts are shown as they arrive.
    dispatchEvent({ event: "update-event", payload: { ...available, state: "downloading", downloaded: 2_000_000, total: 4_000_000 } });
    expect((await screen.findByTestId("update-status")).textContent).toContain("2.0 MB / 4.0 MB");
    dispatchEvent({ event: "update-event", payload: available });

    fireEvent.click(await screen.findByRole("button", { name: "Skip this version" }));
    await waitFor(() => expect(calls.some((c) => c.name === "skip_update" && c.args.version === "1.2.11")).toBe(true));
    expect(await screen.findByText("You chose to skip version 1.2.11.")).toBeTruthy();
    // A skipped version folds away; the user can still open it and install it.
    expect(screen.queryByRole("button", { name: "Install and restart" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show the offer" }));
    fireEvent.click(screen.getByRole("button", { name: "Install and restart" }));
    await waitFor(() => expect(calls.some((c) => c.name === "install_update")).toBe(true));

    fireEvent.click(screen.getByRole("switch", { name: "Check for updates automatically" }));
    await waitFor(() => expect(settings.auto_update_check).toBe(false));
  });
});

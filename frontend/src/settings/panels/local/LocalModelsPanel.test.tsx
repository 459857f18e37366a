// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { configureBridge } from "../../../api/bridge";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "../../../api/events";
import { I18nContext, makeI18n } from "../../../i18n";
import { barValue, formatGb, isFinished, progressOf, sameModel } from "./data";
import { LOCAL_TEXTS, localText } from "./text";
import LocalModelsPanel from "./LocalModelsPanel";

class Source implements EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror = null;
  onopen = null;
  close() {}
  push(event: string, payload: unknown) {
    act(() => this.onmessage?.({ data: JSON.stringify({ event, payload }) } as MessageEvent));
  }
}

const idle = { active: false, phase: "idle", message: "", model: "", completed: 0, total: 0, percent: 0, error: null };

function status(over: Record<string, unknown> = {}) {
  return {
    installed: true,
    running: true,
    version: "0.12.3",
    base_url: "http://localhost:11434",
    executable: "/home/u/.local/bin/ollama",
    models: [
      { name: "qwen3:8b", size_bytes: 5_200_000_000, parameter_size: "8.2B", quantization: "Q4_K_M", modified_at: "" },
      { name: "llama3:latest", size_bytes: 4_700_000_000, parameter_size: "8.0B", quantization: "Q4_0", modified_at: "" },
    ],
    active_model: "llama3",
    active_model_installed: true,
    enabled: true,
    loaded: [{ name: "llama3:latest", size_vram: 1, size: 2 }],
    progress: idle,
    ready: true,
    ...over,
  };
}

const recommendations = {
  hardware: { ram_total_gb: 31.9, ram_available_gb: 20, cpu_threads: 16, gpus: [], vram_gb: 12, gpu_name: "RTX 4070" },
  recommended: "qwen3.5:9b",
  vision: "qwen3.5:9b",
  reason: "RTX 4070 with 12 GB VRAM detected – Qwen3.5 9B is the newest fitting model.",
  models: [
    { tag: "qwen3.5:9b", label: "Qwen3.5 9B", description: "Qwen 3.5", size_gb: 6.6, required_gb: 7.5, params_b: 9, active_b: null, vision: true, thinking: true, updated: "2026-10-04", runs_on: "gpu", recommended: true, installed: false },
    { tag: "granite4.2:30b", label: "Granite4.2 30B", description: "", size_gb: 18, required_gb: 19.3, params_b: 30, active_b: null, vision: false, thinking: false, updated: "2026-08-27", runs_on: "none", recommended: false, installed: true },
  ],
  catalog_source: "cache",
  catalog_fetched_at: "2026-10-09T08:00:00+00:00",
};

let source: Source;
let calls: { name: string; args: Record<string, unknown> }[];
let answers: Record<string, unknown>;
let failures: Record<string, string>;

beforeEach(() => {
  calls = [];
  failures = {};
  answers = { get_local_status: status(), get_local_recommendations: recommendations, setup_local_model: "qwen3.5:9b" };
  source = new Source();
  setEventSourceFactory(() => source);
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      calls.push({ name, args: JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown> });
      if (failures[name]) return new Response(JSON.stringify({ error: failures[name] }), { status: 422 });
      return new Response(JSON.stringify(name in answers ? answers[name] : null), { status: 200 });
    },
  });
});

afterEach(() => {
  cleanup();
  closeEvents();
  vi.restoreAllMocks();
});

function count(name: string) {
  return calls.filter((c) => c.name === name).length;
}

function renderPanel(lang: "en" | "de" = "en") {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <LocalModelsPanel />
    </I18nContext.Provider>,
  );
}

describe("the local models panel", () => {
  it("shows the server, the ready flag, the installed models, the recommendation and the library", async () => {
    renderPanel();
    const server = await screen.findByTestId("local-server");
    expect(server.textContent).toContain("Server running");
    expect(server.textContent).toContain("Version 0.12.3");
    expect(screen.getByTestId("local-ready").dataset.ready).toBe("true");
    expect(screen.getByTestId("local-active").textContent).toBe("llama3");
    const installed = screen.getByTestId("local-installed");
    const names = within(installed).getAllByRole("listitem").map((li) => li.dataset.model);
    expect(names).toEqual(["llama3:latest", "qwen3:8b"]);
    expect(within(installed).getByText("In use")).toBeTruthy();
    expect(installed.textContent).toContain("in memory");
    expect((await screen.findByTestId("local-reason")).textContent).toContain("Qwen3.5 9B");
    expect(screen.getByTestId("local-hardware").textContent).toBe("31.9 GB memory · RTX 4070 with 12 GB graphics memory");
    const library = screen.getByTestId("local-library");
    expect(screen.getByText("as of 2026-10-09")).toBeTruthy();
    expect(within(library).getByText("Installed")).toBeTruthy();
    expect(library.textContent).toContain("6.6 GB download · needs 7.5 GB");
    expect(library.textContent).toContain("too large");
  });

  it("sets up models, follows the progress to done and reloads", async () => {
    renderPanel();
    await screen.findByTestId("local-setup");
    await act(async () => {
      fireEvent.click(screen.getByTestId("local-setup"));
    });
    expect(calls.find((c) => c.name === "setup_local_model")?.args).toEqual({});
    const library = screen.getByTestId("local-library");
    await act(async () => {
      fireEvent.click(within(library).getByText("Install"));
    });
    expect(calls.filter((c) => c.name === "setup_local_model").at(-1)?.args).toEqual({ model: "qwen3.5:9b" });

    source.push("ollama-event", { active: true, phase: "pull", message: "Downloading qwen3.5:9b … 512 MB / 1.50 GB (33 %)", model: "qwen3.5:9b", completed: 1, total: 3, percent: 33.3, error: null });
    const bar = screen.getByTestId("local-progress");
    expect(bar.dataset.phase).toBe("pull");
    expect(bar.textContent).toContain("512 MB / 1.50 GB");
    expect((bar.querySelector("progress") as HTMLProgressElement).value).toBeCloseTo(33.3);
    expect((screen.getByTestId("local-setup") as HTMLButtonElement).disabled).toBe(true);

    await act(async () => {
      fireEvent.click(screen.getByTestId("local-cancel"));
    });
    expect(count("cancel_local_setup")).toBe(1);

    const before = count("get_local_status");
    source.push("ollama-event", { active: false, phase: "done", message: "qwen3.5:9b is installed and active as the local model.", model: "qwen3.5:9b", completed: 3, total: 3, percent: 100, error: null });
    await waitFor(() => expect(count("get_local_status")).toBeGreaterThan(before));
    expect(screen.getByTestId("local-progress").textContent).toContain("is installed and active");
    expect(screen.queryByTestId("local-cancel")).toBeNull();

    // A model by name.
    fireEvent.change(screen.getByPlaceholderText("e.g. qwen3:8b"), { target: { value: "  mistral:7b " } });
    await act(async () => {
      fireEvent.submit(screen.getByPlaceholderText("e.g. qwen3:8b").closest("form")!);
    });
    expect(calls.filter((c) => c.name === "setup_local_model").at(-1)?.args).toEqual({ model: "mistral:7b" });
  });

  it("switches, uses, deletes and shows what fails", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    failures.set_local_enabled = "The models were unloaded from graphics memory, but an Ollama server still answers.";
    renderPanel();
    const installed = await screen.findByTestId("local-installed");
    await act(async () => {
      fireEvent.click(within(installed).getByText("Use"));
    });
    expect(calls.find((c) => c.name === "set_local_model")?.args).toEqual({ model: "qwen3:8b" });
    await act(async () => {
      fireEvent.click(within(installed).getAllByText("Delete")[1]);
    });
    expect(confirm).toHaveBeenCalledWith("Delete qwen3:8b from this computer?");
    expect(calls.find((c) => c.name === "delete_local_model")?.args).toEqual({ model: "qwen3:8b" });

    await act(async () => {
      fireEvent.click(screen.getByRole("switch"));
    });
    expect(calls.find((c) => c.name === "set_local_enabled")?.args).toEqual({ enabled: false });
    expect((await screen.findByRole("alert")).textContent).toContain("still answers");

    confirm.mockReturnValue(false);
    const deletes = count("delete_local_model");
    fireEvent.click(within(installed).getAllByText("Delete")[0]);
    expect(count("delete_local_model")).toBe(deletes);
  });

  it("offers the server start when nothing answers, in the window's language", async () => {
    answers.get_local_status = status({ running: false, installed: false, version: "", models: [], loaded: [], ready: false, active_model: "" });
    renderPanel("de");
    const start = await screen.findByTestId("local-start");
    expect(screen.getByTestId("local-server").textContent).toContain("Server nicht installiert");
    expect(screen.getByText("Noch keine Modelle installiert.")).toBeTruthy();
    await act(async () => {
      fireEvent.click(start);
    });
    expect(count("start_ollama")).toBe(1);
    source.push("llm-event", { kind: "local" });
    await waitFor(() => expect(count("get_local_status")).toBeGreaterThanOrEqual(3));
  });
});

describe("the local model helpers", () => {
  it("read progress records and show sizes", () => {
    expect(progressOf({ phase: "pull" })).toBeNull();
    expect(progressOf(null)).toBeNull();
    const p = progressOf({ ...idle, active: true, phase: "pull", percent: null, total: 0 })!;
    expect(p.percent).toBeNull();
    expect(barValue(p)).toBeNull();
    expect(barValue({ ...p, percent: 150, total: 2 })).toBe(100);
    expect(isFinished({ ...p, active: false, phase: "error" })).toBe(true);
    expect(isFinished({ ...p, active: false, phase: "pull" })).toBe(false);
    expect(formatGb(7.5, "en-US")).toBe("7.5");
    expect(formatGb(7.5, "de-DE")).toBe("7,5");
    expect(formatGb(12, "en-US")).toBe("12");
    expect(sameModel("Llama3", "llama3:latest")).toBe(true);
    expect(sameModel("", ":latest")).toBe(false);
  });

  it("have every text in all six languages", () => {
    const keys = Object.keys(LOCAL_TEXTS.en).sort();
    for (const lang of ["de", "es", "fr", "it", "zh"] as const) {
      expect(Object.keys(LOCAL_TEXTS[lang]).sort()).toEqual(keys);
      for (const key of keys) expect(LOCAL_TEXTS[lang][key as keyof typeof LOCAL_TEXTS.en]).not.toBe("");
    }
    expect(localText("fr", "server.version", "1.2")).toBe("Version 1.2");
  });
});

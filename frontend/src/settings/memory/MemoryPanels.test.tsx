// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeCore } from "../testCore";
import { closeEvents, dispatchEvent, setEventSourceFactory } from "../../api/events";
import { MemoryPanels } from "./MemoryPanels";

const note = { id: "30 Notizen/Drucker.md", title: "Drucker", kind: "notiz", status: "", updated: "", tags: [], web: false };
const proposal = { id: "05 Handgriffe/R.md", title: "Rezept", kind: "handgriff", status: "vorschlag", updated: "", tags: [], web: true };
const status = { running: false, vault: "/v", last_run: null, report: null, error: "" };

beforeEach(() => setEventSourceFactory(() => ({ onmessage: null, onerror: null, onopen: null, close() {} })));

afterEach(() => {
  closeEvents();
  cleanup();
  vi.restoreAllMocks();
});

describe("memory panels", () => {
  it("lists, searches, accepts and deletes notes and starts the upkeep", async () => {
    let notes = [note];
    const calls = fakeCore({
      get_memory_overview: () => [200, { vault_path: "/v", core: [], lessons: [], tasks: [], notes, playbook: [proposal] }],
      search_memory_notes: () => [200, [note]],
      delete_memory_note: () => ((notes = []), [200, null]),
      accept_memory_proposal: () => [200, null],
      get_memory_upkeep_status: () => [200, status],
      run_memory_upkeep: () => [422, { error: "The memory upkeep is already running." }],
      get_profile: () => [200, "- Mag kurze Antworten\n"],
    });
    vi.spyOn(window, "confirm").mockReturnValue(true);
    render(<MemoryPanels />);
    expect(await screen.findByTestId("memory-vault-path")).toHaveProperty("textContent", "/v");
    expect((await screen.findAllByTestId("memory-note")).map((e) => e.dataset.id)).toEqual([note.id]);

    fireEvent.change(screen.getByTestId("memory-search"), { target: { value: "drucker" } });
    await waitFor(() => expect(calls.some((c) => c.name === "search_memory_notes" && c.args.query === "drucker")).toBe(true));
    fireEvent.change(screen.getByTestId("memory-search"), { target: { value: "" } });

    fireEvent.click(screen.getByRole("tab", { name: /Recipes/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Accept" }));
    await waitFor(() => expect(calls.find((c) => c.name === "accept_memory_proposal")?.args).toEqual({ id: proposal.id }));

    fireEvent.click(screen.getByRole("tab", { name: /Notes/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    await waitFor(() => expect(calls.find((c) => c.name === "delete_memory_note")?.args).toEqual({ id: note.id }));
    await waitFor(() => expect(screen.queryAllByTestId("memory-note")).toHaveLength(0));

    fireEvent.click(screen.getByRole("button", { name: "Run upkeep now" }));
    expect(await screen.findByText(/already running/)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Undo last run" }) as HTMLButtonElement).disabled).toBe(true);
    expect(((await screen.findByTestId("memory-profile")) as HTMLTextAreaElement).value).toBe("- Mag kurze Antworten\n");

    // A finished run announced by "memory-event" shows its counts and can be undone.
    const report = { finished: "2025-03-07T14:05:09+00:00", model: "qwen", merged: 2, improved: 0, removed: 0, notes_merged: 0,
                     notes_condensed: 0, notes_removed: 1, recipes: 0, archived_tasks: 1, summary: "Kleiner.", backup: ".velk-backup/x",
                     created: [], undone: false };
    act(() => dispatchEvent({ event: "memory-event", payload: { kind: "upkeep", status: { ...status, last_run: report.finished, report } } }));
    expect((await screen.findByTestId("memory-upkeep-counts")).textContent).toContain("Lessons: 2 merged");
    expect((screen.getByRole("button", { name: "Undo last run" }) as HTMLButtonElement).disabled).toBe(false);
    act(() => dispatchEvent({ event: "memory-event", payload: { kind: "upkeep", status: { ...status, vault: "/other", running: true } } }));
    expect(screen.queryByText("Upkeep is running…")).toBeNull();
  });
});

// @vitest-environment jsdom
// What the window keeps of the user's work: a chat goes only after the user said yes to its
// deletion, and the code view's emergency stop is the chat's.
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { closeEvents, setEventSourceFactory } from "../api/events";
import { PushSource } from "../api/testEvents";
import { fakeCore, type Call } from "../settings/testCore";

let calls: Call[];
const chat = (id: string, title: string) => ({ id, title, project: "default", created: 1, updated: 2, turns: [{ id: "t" + id, prompt: title, answer: "ok", ts: 1, done: true }] });

function core(language: string) {
  calls = fakeCore({
    get_settings: () => [200, { language }],
    list_chats: () => [200, [chat("c1", "Trip to Lisbon"), chat("c2", "Tax forms")]],
    list_projects: () => [200, [{ id: "default", name: "Default", active: true, is_default: true }]],
    delete_chat: () => [200, null],
    emergency_stop: () => [200, { task: false, code: 0, processes: 0 }],
    code_call: () => [200, []],
  });
}

beforeEach(() => {
  localStorage.clear();
  setEventSourceFactory(() => new PushSource());
});
afterEach(() => {
  cleanup();
  closeEvents();
  vi.restoreAllMocks();
});

const deleted = () => calls.filter((c) => c.name === "delete_chat").map((c) => c.args);
const trashOf = async (title: string) => {
  const row = (await screen.findByText(title)).closest("li")!;
  return row.querySelector("[data-testid=delete-chat]") as HTMLElement;
};

describe("deleting a chat", () => {
  it.each([
    ["en", "Delete the chat “Trip to Lisbon”? It cannot be brought back."],
    ["de", "Den Chat „Trip to Lisbon“ löschen? Er lässt sich nicht wiederherstellen."],
    ["fr", "Supprimer la discussion « Trip to Lisbon » ? Elle ne pourra pas être récupérée."],
  ])("asks first (%s) and keeps the chat when the answer is no", async (language, question) => {
    core(language);
    const ask = vi.spyOn(window, "confirm").mockReturnValue(false);
    render(<App />);
    fireEvent.click(await trashOf("Trip to Lisbon"));
    expect(ask).toHaveBeenCalledWith(question);
    expect(deleted()).toEqual([]);
    expect(screen.getByText("Trip to Lisbon")).toBeTruthy();
  });

  it("deletes the one chat asked about once the answer is yes", async () => {
    core("en");
    vi.spyOn(window, "confirm").mockReturnValue(true);
    render(<App />);
    fireEvent.click(await trashOf("Tax forms"));
    await waitFor(() => expect(deleted()).toEqual([{ id: "c2" }]));
    await waitFor(() => expect(screen.queryByText("Tax forms")).toBeNull());
    expect(screen.getByText("Trip to Lisbon")).toBeTruthy();
  });

  it("brings the chat back and says why when the core could not delete it", async () => {
    calls = fakeCore({
      get_settings: () => [200, { language: "en" }],
      list_chats: () => [200, [chat("c1", "Trip to Lisbon")]],
      list_projects: () => [200, [{ id: "default", name: "Default", active: true, is_default: true }]],
      delete_chat: () => [422, { error: "Permission denied" }],
    });
    vi.spyOn(window, "confirm").mockReturnValue(true);
    render(<App />);
    fireEvent.click(await trashOf("Trip to Lisbon"));
    await waitFor(() => expect(deleted()).toEqual([{ id: "c1" }]));
    await screen.findByText("The chat could not be deleted: Permission denied");
    // Back in the list as the disk still holds it.
    expect(await within(screen.getByTestId("chat-list")).findByText("Trip to Lisbon")).toBeTruthy();
  });
});

describe("the code view", () => {
  it("has the emergency stop of the chat within reach", async () => {
    core("en");
    localStorage.setItem("velk.surface", "code");
    render(<App />);
    const stop = await screen.findByTestId("code-emergency-stop");
    expect(stop.textContent).toContain("Stop everything");
    fireEvent.click(stop);
    await waitFor(() => expect(calls.filter((c) => c.name === "emergency_stop")).toHaveLength(1));
  });
});

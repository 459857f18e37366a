// @vitest-environment jsdom
// Chats edited on two computers: every turn carries an id the file sync's chat merge matches on,
// and what a sync run brought to disk reaches the window before its next save, so that save does
// not drop it (a turn running here stays).
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { App } from "../App";
import type { StoredChat, StoredTurn } from "../api/types";
import { fakeCore, useFakeEvents, type Answers } from "../settings/testCore";

const events = useFakeEvents();
const push = (event: string, payload: unknown) => act(() => events.source.push(event, payload));

/** A core whose chat folder the test can change behind the window's back, as a sync run does. */
function chatCore(first: StoredChat[]) {
  const disk = new Map(first.map((c) => [c.id, c]));
  const saved: StoredChat[] = [];
  const answers: Answers = {
    get_settings: () => [200, { language: "en", ui_theme: "light", onboarding_completed: true, next_suggestions: false }],
    get_language_info: () => [200, { system: "en", resolved: "en" }],
    list_projects: () => [200, [{ id: "default", name: "General", active: true, is_default: true, notes: 0 }]],
    get_agent_state: () => [200, { status: "idle", chat: "" }],
    list_chats: () => [200, [...disk.values()]],
    save_chat: (a) => {
      const chat = a.chat as StoredChat;
      saved.push(chat);
      disk.set(chat.id, chat);
      return [200, null];
    },
    start_agent_task: () => [200, null],
  };
  const calls = fakeCore(answers);
  return { disk, saved, calls };
}

const oldChat = (): StoredChat => ({
  id: "c1",
  title: "Trip",
  project: "default",
  created: 1,
  updated: 2,
  turns: [{ prompt: "Where to?", answer: "Lisbon.", ts: 2, done: true, status: "completed" }],
});

async function open(title: string) {
  fireEvent.click(await within(await screen.findByTestId("chat-list")).findByText(title));
  await screen.findByTestId("chat-view");
}

async function sendMessage(text: string) {
  const box = (await screen.findByTestId("composer")) as HTMLTextAreaElement;
  await waitFor(() => expect(box.disabled).toBe(false));
  fireEvent.change(box, { target: { value: text } });
  await act(async () => {
    fireEvent.keyDown(box, { key: "Enter" });
  });
}

const prompts = (chat: StoredChat | undefined) => chat?.turns.map((t) => t.prompt);
const idOf = (t: StoredTurn | undefined) => (t as { id?: unknown } | undefined)?.id;

describe("turn ids", () => {
  it("a new turn gets its own string id, an old one keeps the id it loaded with", async () => {
    const core = chatCore([oldChat()]);
    render(<App />);
    await open("Trip");
    await sendMessage("And then?");
    await waitFor(() => expect(core.saved.length).toBeGreaterThan(0));
    const turns = core.saved.at(-1)!.turns;
    expect(prompts(core.saved.at(-1))).toEqual(["Where to?", "And then?"]);
    for (const t of turns) expect(typeof idOf(t) === "string" && idOf(t) !== "").toBe(true);
    expect(idOf(turns[0])).not.toBe(idOf(turns[1]));

    // A new chat's first turn as well; no two turns share an id.
    fireEvent.click(screen.getByTestId("new-chat"));
    push("agent-event", { kind: "status", data: { status: "completed", run: "r1", chat: "c1", answer: "Porto.", last_thought: "", model: "m" } });
    await sendMessage("Something else");
    await waitFor(() => expect(core.saved.some((c) => c.id !== "c1")).toBe(true));
    const fresh = core.saved.find((c) => c.id !== "c1")!.turns[0];
    expect(typeof idOf(fresh)).toBe("string");
    expect([idOf(turns[0]), idOf(turns[1])]).not.toContain(idOf(fresh));
  });
});

describe("after a sync run", () => {
  it("the window shows the turn another computer added, and its next save keeps it", async () => {
    const core = chatCore([oldChat()]);
    render(<App />);
    await open("Trip");
    // The other computer's turn arrives on disk; the window hears of it through the cloud event.
    const there = oldChat();
    there.updated = 3;
    there.turns.push({ id: "t-other", prompt: "Which hotel?", answer: "Alfama.", ts: 3, done: true, status: "completed" });
    core.disk.set("c1", there);
    push("cloud-event", { kind: "sync", changed: true });
    expect(await within(screen.getByTestId("chat-view")).findByText("Which hotel?")).toBeTruthy();

    await sendMessage("And dinner?");
    await waitFor(() => expect(prompts(core.saved.at(-1))).toEqual(["Where to?", "Which hotel?", "And dinner?"]));
    expect(idOf(core.saved.at(-1)!.turns[1])).toBe("t-other");
  });

  it("a turn running here stays, and its answer is saved after the other computer's turn", async () => {
    const core = chatCore([oldChat()]);
    render(<App />);
    await open("Trip");
    await sendMessage("Pack what?");
    await waitFor(() => expect(prompts(core.saved.at(-1))).toEqual(["Where to?", "Pack what?"]));
    const mine = core.saved.at(-1)!.turns[1];
    push("agent-event", { kind: "status", data: { status: "running", run: "r1", chat: "c1", answer: "", last_thought: "", model: "m" } });

    // The sync brought a turn of the other computer; the disk lacks this computer's running turn
    // (its save came after the files were read).
    const other: StoredTurn = { id: "t-other", prompt: "Which hotel?", answer: "Alfama.", ts: 3, done: true, status: "completed" };
    core.disk.set("c1", { ...oldChat(), updated: 3, turns: [core.saved.at(-1)!.turns[0], other] });
    push("cloud-event", { kind: "sync", changed: true });
    const view = screen.getByTestId("chat-view");
    expect(await within(view).findByText("Which hotel?")).toBeTruthy();
    expect(within(view).getByText("Pack what?")).toBeTruthy();

    push("agent-event", { kind: "status", data: { status: "completed", run: "r1", chat: "c1", answer: "A coat.", last_thought: "", model: "m" } });
    await waitFor(() => expect(core.saved.at(-1)?.turns.at(-1)).toMatchObject({ prompt: "Pack what?", answer: "A coat.", done: true }));
    const last = core.saved.at(-1)!;
    expect(prompts(last)).toEqual(["Where to?", "Which hotel?", "Pack what?"]);
    expect(idOf(last.turns[2])).toBe(idOf(mine));
  });
});

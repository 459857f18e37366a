// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../App";
import { configureBridge } from "../api/bridge";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "../api/events";
import type { StoredChat } from "../api/types";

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
let calls: { name: string; args: Record<string, unknown> }[];
let saved: StoredChat[];
let startError: string | null;
let agentState: Record<string, unknown> | null;

beforeEach(() => {
  localStorage.clear();
  calls = [];
  saved = [];
  startError = null;
  agentState = null;
  source = new Source();
  setEventSourceFactory(() => source);
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      calls.push({ name, args });
      const ok = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });
      switch (name) {
        case "get_settings":
          return ok({ language: "en", ui_theme: "light", next_suggestions: true });
        case "list_chats":
          return ok([]);
        case "list_projects":
          return ok([{ id: "default", name: "Default", active: true, is_default: true }]);
        case "start_agent_task":
          return startError ? new Response(JSON.stringify({ error: startError }), { status: 422 }) : ok(null);
        case "get_agent_state":
          return agentState ? ok(agentState) : new Response(JSON.stringify({ error: "Command get_agent_state is not available yet" }), { status: 422 });
        case "list_heartbeats":
          return ok([{ id: "news", project: "default", name: "Morning news", prompt: "Read the news", enabled: true, schedule: { kind: "interval", minutes: 60 } }]);
        case "save_chat":
          saved.push(args.chat as StoredChat);
          return ok(null);
        default:
          return new Response(JSON.stringify({ error: `Command ${name} is not available yet` }), { status: 422 });
      }
    },
  });
});

afterEach(() => {
  cleanup();
  closeEvents();
});

async function sendMessage(text: string) {
  const box = (await screen.findByTestId("composer")) as HTMLTextAreaElement;
  fireEvent.change(box, { target: { value: text } });
  await act(async () => {
    fireEvent.keyDown(box, { key: "Enter" });
  });
}

describe("a chat task", () => {
  it("starts the agent, shows steps and the streamed answer, and stores the finished turn", async () => {
    render(<App />);
    await sendMessage("Plan my week");

    const start = calls.find((c) => c.name === "start_agent_task");
    expect(start?.args).toMatchObject({ prompt: "Plan my week", history: [], projectId: "default" });
    const chatId = start?.args.chat as string;
    expect(chatId).toMatch(/^[A-Za-z0-9_-]{1,80}$/);

    source.push("agent-event", { kind: "status", data: { status: "running", run: "r1", chat: chatId, answer: "", last_thought: "", model: "m" } });
    source.push("agent-event", { kind: "step", data: { step: 1, kind: "tool", thought: "Open the calendar.", tool: "calendar", input: "week", output: "", ok: true, model: "m", timestamp: "", run: "r1" } });
    expect(await screen.findByText("Open the calendar.")).toBeTruthy();
    source.push("agent-event", { kind: "delta", data: { answer: "Monday: gym" } });
    expect((await screen.findByTestId("answer")).textContent).toBe("Monday: gym");
    source.push("agent-event", { kind: "answer", data: { answer: "Monday: gym. Tuesday: rest." } });
    source.push("agent-event", { kind: "status", data: { status: "completed", run: "r1", chat: chatId, answer: "Monday: gym. Tuesday: rest.", last_thought: "", model: "m" } });
    source.push("agent-event", { kind: "suggestions", data: { chat: chatId, run: "r1", suggestions: ["Add Wednesday"] } });

    await waitFor(() => expect(saved.at(-1)?.turns[0]).toMatchObject({ prompt: "Plan my week", answer: "Monday: gym. Tuesday: rest.", status: "completed", done: true }));
    expect(saved.at(-1)?.turns[0].steps).toHaveLength(1);
    expect(saved.at(-1)).toMatchObject({ id: chatId, title: "Plan my week", project: "default" });
    expect(typeof saved.at(-1)?.updated).toBe("number");

    // A suggestion becomes the next prompt, with the first exchange as history.
    await act(async () => {
      fireEvent.click(await screen.findByText("Add Wednesday"));
    });
    const second = calls.filter((c) => c.name === "start_agent_task")[1];
    expect(second.args).toMatchObject({ prompt: "Add Wednesday", chat: chatId, history: [{ prompt: "Plan my week", answer: "Monday: gym. Tuesday: rest." }] });
  });

  it("shows why a task could not start and keeps the page usable", async () => {
    startError = "The agent is already working on a task.";
    render(<App />);
    await sendMessage("Another one");
    expect(await screen.findByText(/The agent is already working on a task\./)).toBeTruthy();
    expect((screen.getByTestId("composer") as HTMLTextAreaElement).disabled).toBe(false);
  });

  it("waits for a scheduled task that holds the agent, says which, and starts once it has ended", async () => {
    startError = "The agent is already working on a task.";
    agentState = { status: "running", run: "h1", chat: "hb-news", task: "Read the news" };
    render(<App />);
    await sendMessage("Plan my week");
    const waiting = await screen.findByTestId("waiting-behind");
    expect(waiting.textContent).toContain("The scheduled task “Morning news” is running right now. Your message starts as soon as it has finished.");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(calls.filter((c) => c.name === "start_agent_task")).toHaveLength(1);
    // The heartbeat's run ends: the message starts by itself, once.
    startError = null;
    agentState = { status: "completed", run: "h1", chat: "hb-news" };
    source.push("agent-event", { kind: "status", data: { status: "completed", run: "h1", chat: "hb-news", answer: "", last_thought: "", model: "m" } });
    source.push("agent-event", { kind: "status", data: { status: "completed", run: "h1", chat: "hb-news", answer: "", last_thought: "", model: "m" } });
    await waitFor(() => expect(calls.filter((c) => c.name === "start_agent_task")).toHaveLength(2));
    const [first, second] = calls.filter((c) => c.name === "start_agent_task");
    expect(second.args).toEqual(first.args);
    await waitFor(() => expect(screen.queryByTestId("waiting-behind")).toBeNull());
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("takes a waiting message back on Don't send: it never starts", async () => {
    startError = "The agent is already working on a task.";
    agentState = { status: "running", run: "h1", chat: "hb-news", task: "Read the news" };
    render(<App />);
    await sendMessage("Plan my week");
    fireEvent.click(await screen.findByTestId("dont-wait"));
    await waitFor(() => expect(saved.at(-1)?.turns[0]).toMatchObject({ prompt: "Plan my week", status: "cancelled", done: true }));
    startError = null;
    source.push("agent-event", { kind: "status", data: { status: "completed", run: "h1", chat: "hb-news", answer: "", last_thought: "", model: "m" } });
    await act(async () => undefined);
    expect(calls.filter((c) => c.name === "start_agent_task")).toHaveLength(1);
    expect((screen.getByTestId("composer") as HTMLTextAreaElement).disabled).toBe(false);
  });

  it("puts an example into the composer without sending it", async () => {
    render(<App />);
    fireEvent.click(await screen.findByText("Summarise the PDFs in my workspace"));
    expect((screen.getByTestId("composer") as HTMLTextAreaElement).value).toBe("Summarise the PDFs in my workspace");
    expect(calls.some((c) => c.name === "start_agent_task")).toBe(false);
  });

  it("does not send on Shift+Enter or an empty message", async () => {
    render(<App />);
    const box = (await screen.findByTestId("composer")) as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "line one" } });
    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    fireEvent.change(box, { target: { value: "   " } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(calls.some((c) => c.name === "start_agent_task")).toBe(false);
  });
});

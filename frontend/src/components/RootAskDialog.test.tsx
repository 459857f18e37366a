// @vitest-environment jsdom
// The sandbox's root questions: shown whatever the window shows (the app shell holds them, not the
// desktop panel), with the whole command, answered once, and gone when the sandbox drops them.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../App";
import { configureBridge } from "../api/bridge";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "../api/events";

class Source implements EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror = null;
  onopen = null;
  close() {}
  push(event: string, payload: unknown) {
    this.onmessage?.(new MessageEvent("message", { data: JSON.stringify({ event, payload }) }));
  }
}

let source: Source;
const calls: { name: string; args: Record<string, unknown> }[] = [];
const desktop = { state: "stopped", message: "" };

beforeEach(() => {
  calls.length = 0;
  localStorage.clear();
  source = new Source();
  setEventSourceFactory(() => source);
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      calls.push({ name, args });
      if (name === "get_settings") return new Response(JSON.stringify({ language: "en" }), { status: 200 });
      if (name === "list_chats" || name === "list_projects") return new Response("[]", { status: 200 });
      return new Response("null", { status: 200 });
    },
  });
});
afterEach(() => {
  cleanup();
  closeEvents();
});

describe("root questions in the app shell", () => {
  it("reach the user with the desktop panel closed, one at a time, and carry the answer back", async () => {
    render(<App />);
    await screen.findByTestId("open-settings");
    expect(screen.queryByTestId("desktop-panel")).toBeNull();

    const long = "apt install " + "x".repeat(5000) + " --end";
    source.push("desktop-event", { kind: "root_ask", ask: { id: "1-2", command: long, cwd: "/home/velk", kind: "sudo" }, status: desktop });
    source.push("desktop-event", { kind: "root_ask", ask: { id: "1-2", command: long, cwd: "/home/velk", kind: "sudo" }, status: desktop });
    source.push("desktop-event", { kind: "root_ask", ask: { id: "3-4", command: "sh -c true", kind: "pkexec" }, status: desktop });
    const command = await screen.findByTestId("root-ask-command");
    expect(command.textContent).toBe(long);
    fireEvent.click(screen.getByText("Refuse"));
    await waitFor(() => expect(calls.filter((c) => c.name === "desktop_root_answer").map((c) => c.args)).toEqual([{ id: "1-2", allow: false }]));

    // The second question follows the first (the repeated report of the first was not queued).
    await waitFor(() => expect(screen.getByTestId("root-ask-command").textContent).toBe("sh -c true"));
    expect(screen.getByTestId("root-ask").textContent).toContain("(asked through pkexec)");
    source.push("desktop-event", { kind: "root_ask_done", ask: { id: "3-4", gone: true }, status: desktop });
    await waitFor(() => expect(screen.queryByTestId("root-ask")).toBeNull());
    expect(calls.filter((c) => c.name === "desktop_root_answer")).toHaveLength(1);
  });

  it("lets a yes through once and ignores reports that are no question", async () => {
    render(<App />);
    await screen.findByTestId("open-settings");
    source.push("desktop-event", { kind: "root_ask", ask: { id: "5-6" }, status: desktop });
    source.push("desktop-event", { kind: "status", status: desktop });
    source.push("desktop-event", { kind: "root_ask", ask: { id: "7-8", command: "mount /dev/sdb1 /mnt", cwd: "/" }, status: desktop });
    await screen.findByTestId("root-ask");
    expect(screen.getByTestId("root-ask-command").textContent).toBe("mount /dev/sdb1 /mnt");
    fireEvent.click(screen.getByText("Allow once"));
    await waitFor(() => expect(calls.find((c) => c.name === "desktop_root_answer")?.args).toEqual({ id: "7-8", allow: true }));
    expect(screen.queryByTestId("root-ask")).toBeNull();
  });
});

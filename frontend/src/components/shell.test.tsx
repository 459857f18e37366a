// @vitest-environment jsdom
// What the app shell shows whatever view is open: the sandbox's root questions (with the whole
// command, answered once, gone when the sandbox drops them) and the emergency stop's outcome, once
// the core reports it done.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../App";
import { closeEvents, hasSubscribers, setEventSourceFactory } from "../api/events";
import { PushSource } from "../api/testEvents";
import { fakeCore, type Call } from "../settings/testCore";

let source: PushSource;
let calls: Call[];
const desktop = { state: "stopped", message: "" };

beforeEach(() => {
  localStorage.clear();
  source = new PushSource();
  setEventSourceFactory(() => source);
  calls = fakeCore({
    get_settings: () => [200, { language: "en" }],
    list_chats: () => [200, []],
    list_projects: () => [200, []],
    desktop_root_answer: () => [200, null],
  });
});
afterEach(() => {
  cleanup();
  closeEvents();
});

async function shell() {
  render(<App />);
  await screen.findByTestId("open-settings");
  expect(screen.queryByTestId("desktop-panel")).toBeNull();
  // The shell shows before its views have subscribed to the core's events (on a busy machine,
  // a while before): an event pushed in between would reach no one.
  await waitFor(() => expect(["desktop-event", "emergency_stop"].filter(hasSubscribers)).toHaveLength(2));
}

describe("root questions in the app shell", () => {
  it("reach the user with the desktop panel closed, one at a time, and carry the answer back", async () => {
    await shell();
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
    await shell();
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

describe("the emergency stop in the window", () => {
  it("says stopped only when the core reports the stop done, with what it ended", async () => {
    await shell();
    // The event reaches its view at once; act lets every update it makes show before the check.
    await act(async () => source.push("emergency_stop", { phase: "start" }));
    expect(screen.queryByTestId("stop-banner")).toBeNull();

    source.push("emergency_stop", { phase: "done", stopped: { task: true, code: 2, processes: 5 } });
    const banner = await screen.findByTestId("stop-banner");
    expect(banner.textContent).toContain("Stopped: everything the AI was doing is cancelled (2 code sessions, 5 sandbox processes ended).");
    fireEvent.click(screen.getByText("Close"));
    await waitFor(() => expect(screen.queryByTestId("stop-banner")).toBeNull());
  });

  it("says what survived instead of calling everything cancelled", async () => {
    await shell();
    source.push("emergency_stop", { phase: "done", stopped: { task: true, code: 0, processes: 4, survivors: 1 } });
    const banner = await screen.findByTestId("stop-banner");
    expect(banner.textContent).toContain("Stopped, but 1 processes of the AI's tasks could not be ended and are still running (0 code sessions, 4 sandbox processes ended).");
    expect(banner.textContent).not.toContain("everything the AI was doing is cancelled");
  });
});

// @vitest-environment jsdom
// The root questions go away when the tasks they were asked for end: one the core withdraws, and
// all of them when an emergency stop begins; none of them can then be answered from the window.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, hasSubscribers, setEventSourceFactory } from "../api/events";
import { PushSource } from "../api/testEvents";
import { fakeCore, type Call } from "../settings/testCore";
import { LocalOnlyBanner, RootAsks } from "./RootAskDialog";

let source: PushSource;
let calls: Call[];

beforeEach(() => {
  source = new PushSource();
  setEventSourceFactory(() => source);
  calls = fakeCore({ desktop_root_answer: () => [200, null] });
});
afterEach(() => {
  cleanup();
  closeEvents();
});

function ask(id: string, command: string) {
  source.push("desktop-event", { kind: "root_ask", ask: { id, command, cwd: "/", kind: "sudo", container: "chat-1-00000000" } });
}

async function shown() {
  render(<RootAsks />);
  await waitFor(() => expect(["desktop-event", "emergency_stop"].filter(hasSubscribers)).toHaveLength(2));
  ask("1-10", "sh -c 'first'");
  ask("1-11", "sh -c 'second'");
  await waitFor(() => expect(screen.getByTestId("root-ask-command").textContent).toBe("sh -c 'first'"));
}

describe("withdrawn root questions", () => {
  const withdraw = (id: string) => () =>
    source.push("desktop-event", { kind: "root_ask_done", ask: { id, gone: true, withdrawn: true } });
  // What each way of withdrawing leaves in the window, and which question the user then answers.
  const cases: { name: string; withdraw: () => void; left: string | null; answered: string[] }[] = [
    { name: "a withdrawal of the shown question shows the next one", withdraw: withdraw("1-10"), left: "sh -c 'second'", answered: ["1-11"] },
    { name: "a withdrawal of the waiting question keeps the shown one", withdraw: withdraw("1-11"), left: "sh -c 'first'", answered: ["1-10"] },
    { name: "the stop's start takes every question away", withdraw: () => source.push("emergency_stop", { phase: "start" }), left: null, answered: [] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await shown();
      c.withdraw();
      if (c.left === null) {
        await waitFor(() => expect(screen.queryByTestId("root-ask")).toBeNull());
      } else {
        await waitFor(() => expect(screen.getByTestId("root-ask-command").textContent).toBe(c.left));
        fireEvent.click(screen.getByText("Refuse"));
        await waitFor(() => expect(screen.queryByTestId("root-ask")).toBeNull());
      }
      // Only a question still shown takes an answer; a withdrawn one never reaches the core.
      expect(calls.filter((x) => x.name === "desktop_root_answer").map((x) => (x.args as { id: string }).id)).toEqual(c.answered);
    });
  }
});

describe("programs installed only on this computer", () => {
  it("a root command that installed programs from outside the package sources names them until closed", async () => {
    render(<LocalOnlyBanner />);
    await waitFor(() => expect(hasSubscribers("desktop-event")).toBe(true));
    // Other desktop events and an empty list say nothing.
    source.push("desktop-event", { kind: "status", status: { state: "running" } });
    source.push("desktop-event", { kind: "local_only", names: [] });
    source.push("desktop-event", { kind: "local_only", names: ["velk-tool", 7] });
    const banner = await screen.findByTestId("local-only-banner");
    expect(banner.textContent).toContain("Only on this computer: velk-tool.");
    expect(banner.textContent).toContain("not from the system's package sources");
    // A later command's programs join the ones still shown, each once.
    source.push("desktop-event", { kind: "local_only", names: ["other-app", "velk-tool"] });
    await waitFor(() => expect(screen.getByTestId("local-only-banner").textContent).toContain("velk-tool, other-app."));
    fireEvent.click(screen.getByText("Close"));
    await waitFor(() => expect(screen.queryByTestId("local-only-banner")).toBeNull());
  });
});

// @vitest-environment jsdom
// The emergency stop in the window: nothing changes when the stop begins; once the core says it is
// done, the shell shows what it stopped, whatever view is open.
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

beforeEach(() => {
  localStorage.clear();
  source = new Source();
  setEventSourceFactory(() => source);
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url) => {
      const name = url.replace("/invoke/", "");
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

describe("the emergency stop in the window", () => {
  it("says stopped only when the core reports the stop done, with what it ended", async () => {
    render(<App />);
    await screen.findByTestId("open-settings");
    source.push("emergency_stop", { phase: "start" });
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByTestId("stop-banner")).toBeNull();

    source.push("emergency_stop", { phase: "done", stopped: { task: true, code: 2, processes: 5 } });
    const banner = await screen.findByTestId("stop-banner");
    expect(banner.textContent).toContain("Stopped: everything the AI was doing is cancelled (2 code sessions, 5 sandbox processes ended).");
    fireEvent.click(screen.getByText("Close"));
    await waitFor(() => expect(screen.queryByTestId("stop-banner")).toBeNull());
  });
});

// @vitest-environment jsdom
// The Desktop tab's block of the live desktop: before it has started it offers to start it and
// shows no empty rows; once it runs it shows what it holds.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, setEventSourceFactory } from "../../api/events";
import { I18nContext, makeI18n } from "../../i18n";
import { FakeEventSource, fakeCore } from "../testCore";
import { DesktopStatusSection } from "./DesktopStatus";

beforeEach(() => setEventSourceFactory(() => new FakeEventSource()));
afterEach(() => {
  closeEvents();
  cleanup();
});

const stopped = { state: "stopped", message: "The desktop has not started", viewer_url: "", width: null, height: null, current_url: "", current_title: "", last_action: "" };

function show() {
  return render(
    <I18nContext.Provider value={makeI18n("en")}>
      <DesktopStatusSection />
    </I18nContext.Provider>,
  );
}

describe("the live desktop's block", () => {
  it("offers to start a desktop that has not started, without rows of nothing, and starts it", async () => {
    let state: Record<string, unknown> = stopped;
    const calls = fakeCore({
      get_desktop_status: () => [200, state],
      start_desktop: () => {
        state = { state: "running", message: "", width: 1280, height: 720, current_url: "https://example.org/", current_title: "", last_action: "" };
        return [200, state];
      },
    });
    show();
    const block = await screen.findByTestId("desktop-status");
    expect(block.textContent).toContain("The desktop has not started");
    expect(block.textContent).not.toContain("—");
    fireEvent.click(screen.getByTestId("desktop-status-start"));
    await waitFor(() => expect(calls.filter((c) => c.name === "start_desktop")).toHaveLength(1));
    await waitFor(() => expect(screen.getByTestId("desktop-status").textContent).toContain("https://example.org/"));
    expect(screen.getByTestId("desktop-status").textContent).not.toContain("—");
    expect(screen.queryByTestId("desktop-status-start")).toBeNull();
  });

  it("says why a start failed, and keeps the start control", async () => {
    fakeCore({ get_desktop_status: () => [200, stopped], start_desktop: () => [500, "sandbox_missing"] });
    show();
    fireEvent.click(await screen.findByTestId("desktop-status-start"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBeTruthy());
    expect(screen.getByTestId("desktop-status-start")).toBeTruthy();
  });
});

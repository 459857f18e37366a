// @vitest-environment jsdom
// Settings → About's updates: the offer with its notes, skip, a skipped version that is not offered
// by itself, and the progress the core pushes as "update-event".
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { SettingsProvider } from "../../state/settings";
import { useFakeEvents, fakeCore } from "../testCore";
import UpdateSection from "./UpdateSection";

const available = {
  state: "available",
  current: "1.2.10",
  info: { version: "1.2.11", current: "1.2.10", notes: "Faster start", date: "" },
  downloaded: 0,
  total: 0,
  error: "",
  checked_at: "",
};

const events = useFakeEvents();

function show(skipped: string) {
  let stored = skipped;
  const calls = fakeCore({
    get_settings: () => [200, { update_skip_version: stored, auto_update_check: true }],
    get_language_info: () => [200, null],
    get_update_status: () => [200, available],
    skip_update: (a) => {
      stored = String(a.version);
      return [200, { update_skip_version: stored }];
    },
  });
  render(
    <SettingsProvider>
      <UpdateSection />
    </SettingsProvider>,
  );
  return calls;
}

describe("update section", () => {
  it("offers a new version with its notes and skips it on request", async () => {
    const calls = show("");
    expect((await screen.findByTestId("update-offer")).textContent).toContain("Faster start");
    fireEvent.click(screen.getByRole("button", { name: "Skip this version" }));
    await waitFor(() => expect(calls.find((c) => c.name === "skip_update")?.args).toEqual({ version: "1.2.11" }));
    // Once skipped, the offer folds away.
    expect(await screen.findByTestId("update-skipped")).toBeTruthy();
    expect(screen.queryByTestId("update-offer")).toBeNull();
  });

  it("does not offer a skipped version by itself, but shows it when asked", async () => {
    show("1.2.11");
    expect((await screen.findByTestId("update-skipped")).textContent).toContain("You chose to skip version 1.2.11.");
    expect(screen.queryByRole("button", { name: "Install and restart" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show the offer" }));
    expect(screen.getByRole("button", { name: "Install and restart" })).toBeTruthy();
  });

  it("follows the download the core reports", async () => {
    show("");
    await screen.findByTestId("update-offer");
    events.source.push("update-event", { ...available, state: "downloading", downloaded: 2_500_000, total: 10_000_000 });
    expect((await screen.findByTestId("update-status")).textContent).toContain("Downloading… 2.5 MB / 10.0 MB");
  });
});

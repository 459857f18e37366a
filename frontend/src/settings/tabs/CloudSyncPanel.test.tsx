// @vitest-environment jsdom
// The file sync's place in the cloud settings: the last run per folder, refreshed by the cloud's
// events, and the conflict copies that open with the system's opener.
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useFakeEvents, fakeCore } from "../testCore";
import { CloudSyncPanel, type SyncRootState } from "./CloudSyncPanel";

const run = (over: Partial<SyncRootState>): SyncRootState => ({
  root: "chats",
  folder: "/home/ada/.velk/chats",
  at: 1_700_000_000_000,
  uploaded: 0,
  downloaded: 0,
  deleted: 0,
  conflicts: 0,
  conflictCopies: [],
  unreadable: [],
  error: "",
  ...over,
});

const events = useFakeEvents();

describe("cloud sync panel", () => {
  it("shows each folder's last run, its problems, and opens a conflict copy", async () => {
    let roots: SyncRootState[] = [];
    const calls = fakeCore({
      cloud_sync_state: () => [200, { roots }],
      cloud_sync_open: (a) => (a.path === "gone.md" ? [422, { error: "No such file or directory" }] : [200, null]),
    });
    render(<CloudSyncPanel />);
    expect((await screen.findByTestId("cloud-sync")).textContent).toContain("No sync has run yet.");

    roots = [
      run({ uploaded: 2, downloaded: 3, deleted: 1 }),
      run({ root: "memory:default", conflicts: 2, conflictCopies: ["a (Cloud).md", "gone.md"] }),
      run({ root: "memory:work", error: "folder missing: /mnt/usb/notes", unreadable: ["locked.md"] }),
      run({
        root: "state",
        skipped: [{ path: "../escape.md", reason: "cloud entry: bad path" }],
        notes: ['heartbeats.json: "Daily": `name` changed on both devices'],
        lateWrites: [
          { path: "log.md", keptAs: "log.md (Local)" },
          { path: "gone.md", keptAs: "" },
        ],
      }),
    ];
    events.source.push("cloud-event", { kind: "sync", changed: true });
    expect((await screen.findByTestId("sync-root-chats")).textContent).toContain("2 up, 3 down, 1 deleted");
    const broken = screen.getByTestId("sync-root-memory:work").textContent;
    expect(broken).toContain("Problem: folder missing: /mnt/usb/notes");
    expect(broken).toContain("Could not be read: locked.md");
    const state = screen.getByTestId("sync-root-state").textContent;
    expect(state).toContain("Left for the next run: ../escape.md (cloud entry: bad path)");
    expect(state).toContain('Merged: heartbeats.json: "Daily": `name` changed on both devices');
    expect(state).toContain("Written to while the run had it set aside: log.md, kept as log.md (Local)");
    expect(state).toContain("Written to while the run had it set aside: gone.md, kept as gone.md");

    fireEvent.click(screen.getByRole("button", { name: "Open the cloud's copy: a (Cloud).md" }));
    await waitFor(() =>
      expect(calls.find((c) => c.name === "cloud_sync_open")?.args).toEqual({ root: "memory:default", path: "a (Cloud).md" }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Open the cloud's copy: gone.md" }));
    expect((await screen.findByText("No such file or directory")).className).toBe("error");
  });

  it("names the sandbox home and points to its conflict copies inside the sandbox", async () => {
    const calls = fakeCore({
      cloud_sync_state: () => [
        200,
        { roots: [run({ root: "home", folder: "/home/velk", conflicts: 1, conflictCopies: ["notes/a (Cloud).md"] })] },
      ],
    });
    render(<CloudSyncPanel />);
    const row = await screen.findByTestId("sync-root-home");
    expect(row.textContent).toContain("Sandbox home");
    expect(row.textContent).toContain("The cloud's copy is in the sandbox home: /home/velk/notes/a (Cloud).md");
    expect(screen.queryByRole("button", { name: /Open the cloud's copy/ })).toBeNull();
    expect(calls.some((c) => c.name === "cloud_sync_open")).toBe(false);
  });

  it("shows the live sync of the sandbox home and follows its changes", async () => {
    let live: unknown = { state: "off", error: "", at: 0 };
    fakeCore({ cloud_sync_state: () => [200, { roots: [], live }] });
    render(<CloudSyncPanel />);
    const box = await screen.findByTestId("live-sync");
    expect(box.textContent).toContain("Live sync of the sandbox home");
    expect(box.textContent).toContain("Off: the sandbox home goes across with each sync run.");

    live = { state: "live", error: "", at: 5 };
    events.source.push("cloud-event", { kind: "status" });
    await waitFor(() => expect(screen.getByTestId("live-sync").dataset.state).toBe("live"));
    expect(screen.getByTestId("live-sync").textContent).toContain("Live: Mutagen keeps the sandbox home and the cloud mirrored.");

    live = { state: "failed", error: "live sync needs the sandbox VM and Mutagen", at: 6 };
    events.source.push("cloud-event", { kind: "live_sync", state: "failed", error: "live sync needs the sandbox VM and Mutagen" });
    await waitFor(() => expect(screen.getByTestId("live-sync").dataset.state).toBe("failed"));
    const failed = screen.getByTestId("live-sync").textContent;
    expect(failed).toContain("Not running; the sandbox home goes across with each sync run.");
    expect(failed).toContain("Problem: live sync needs the sandbox VM and Mutagen");

    // A state this window does not know is not shown as anything.
    live = { state: "exploded", error: "", at: 7 };
    events.source.push("cloud-event", { kind: "status" });
    await waitFor(() => expect(screen.queryByTestId("live-sync")).toBeNull());
  });
});

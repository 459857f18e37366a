// @vitest-environment jsdom
// The file sync's place in the cloud settings: the last run per folder, refreshed by the cloud's
// events, and the conflict copies that open with the system's opener.
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useFakeEvents, fakeCore } from "../testCore";
import { CloudSyncPanel, type SyncCopy, type SyncRootState } from "./CloudSyncPanel";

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

const cloudCopy = (path: string, of = "a.md"): SyncCopy => ({ path, of, side: "cloud" });
const localCopy = (path: string, of = "a.md"): SyncCopy => ({ path, of, side: "local" });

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
      run({ root: "memory:default", conflicts: 2, conflictCopies: [cloudCopy("a (Cloud).md"), cloudCopy("gone.md", "gone")] }),
      run({ root: "memory:work", error: "folder missing: /mnt/usb/notes", unreadable: ["locked.md"] }),
      run({
        root: "state",
        skipped: [{ path: "../escape.md", reason: "cloud entry: bad path" }],
        notes: ['heartbeats.json: "Daily": `name` changed on both devices'],
        lateWrites: [
          { path: "log.md", keptAs: "log.md (Local)" },
          { path: "gone.md", keptAs: "" },
        ],
        mended: ["heartbeats.json"],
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
    expect(screen.getByTestId("sync-restored").textContent).toBe("Restored from the cloud: heartbeats.json");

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
        {
          roots: [
            run({
              root: "home",
              folder: "/home/velk",
              conflicts: 2,
              conflictCopies: [cloudCopy("notes/a (Cloud).md", "notes/a.md"), localCopy("notes/b.md (Local)", "notes/b.md")],
            }),
          ],
        },
      ],
    });
    render(<CloudSyncPanel />);
    const row = await screen.findByTestId("sync-root-home");
    expect(row.textContent).toContain("Sandbox home");
    expect(row.textContent).toContain("The cloud's copy is in the sandbox home: /home/velk/notes/a (Cloud).md");
    expect(row.textContent).toContain("This computer's copy is in the sandbox home: /home/velk/notes/b.md (Local)");
    expect(screen.queryByRole("button", { name: /Open the cloud's copy/ })).toBeNull();
    expect(calls.some((c) => c.name === "cloud_sync_open")).toBe(false);
  });

  it("names each copy for whose version it holds, counts them, and names what does not read", async () => {
    const calls = fakeCore({
      cloud_sync_state: () => [
        200,
        {
          roots: [
            run({
              root: "profile",
              conflicts: 3,
              conflictCopies: [cloudCopy("a (Cloud).md"), localCopy("b (Local).md", "b.md"), localCopy("c.md (Local)", "c.md")],
            }),
            run({
              root: "chats",
              damaged: [
                { path: "c1.json", side: "local", reason: "not a chat" },
                { path: "c2.json", side: "cloud", reason: "not a chat" },
              ],
            }),
            run({ root: "settings", damaged: [{ path: "vault.enc", side: "local", reason: "not decryptable" }] }),
          ],
        },
      ],
      cloud_sync_open: () => [200, null],
    });
    render(<CloudSyncPanel />);
    const profile = await screen.findByTestId("sync-root-profile");
    const count = profile.querySelector<HTMLElement>("[data-testid=sync-conflict-count]");
    expect([count?.textContent, count?.dataset.count]).toEqual(["3 conflicts", "3"]);
    expect(screen.getByRole("button", { name: "Open the cloud's copy: a (Cloud).md" }).dataset.copySide).toBe("cloud");
    expect(screen.queryByRole("button", { name: "Open the cloud's copy: b (Local).md" })).toBeNull();
    expect(screen.getByRole("button", { name: "Open this computer's copy: b (Local).md" }).dataset.copySide).toBe("local");
    fireEvent.click(screen.getByRole("button", { name: "Open this computer's copy: c.md (Local)" }));
    await waitFor(() =>
      expect(calls.find((c) => c.name === "cloud_sync_open")?.args).toEqual({ root: "profile", path: "c.md (Local)" }),
    );

    const chats = screen.getByTestId("sync-root-chats");
    expect(chats.querySelector("[data-testid=sync-conflict-count]")).toBeNull();
    const lines = [...chats.querySelectorAll("[data-damaged-side]")].map((e) => [e.getAttribute("data-damaged-side"), e.textContent]);
    expect(lines).toEqual([
      ["local", expect.stringContaining("Does not read as what it is: c1.json (not a chat). It stays where it is and is not sent")],
      ["cloud", expect.stringContaining("The cloud's copy does not read as what it is: c2.json (not a chat). It is not put here")],
    ]);
    const settings = screen.getByTestId("sync-root-settings");
    expect(settings.textContent).toContain("Settings");
    expect(settings.textContent).toContain("Does not read as what it is: vault.enc (not decryptable)");
    expect(settings.textContent).not.toContain("0 up");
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

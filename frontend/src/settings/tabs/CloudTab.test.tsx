// @vitest-environment jsdom
// The cloud's place in the window: sign-in with its code, the switches, pairing, and the prompts
// the link raises anywhere in the window (the yes for the phone, the start of a remote task).
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { CloudPrompts } from "../../components/CloudPrompts";
import { useFakeEvents, cloudSignedOut, fakeCore, type Answers } from "../testCore";
import { resetPhonePaired } from "../../state/phone";
import { SettingsProvider } from "../../state/settings";
import CloudTab from "./CloudTab";

const signedOut = cloudSignedOut;
const signedIn = { ...signedOut, logged_in: true, email: "ada@example.org", enabled: true };

const events = useFakeEvents();

function core(extra: Answers = {}) {
  return fakeCore({ cloud_status: () => [200, signedOut], ...extra });
}

describe("cloud tab", () => {
  it("asks once, with a phone paired, whether the phone's requests wait for a click here", async () => {
    resetPhonePaired();
    const record: Record<string, unknown> = { phone_confirm: false, phone_confirm_asked: false };
    const calls = core({
      cloud_status: () => [200, { ...signedIn, phones: 1 }],
      cloud_sync_state: () => [200, { roots: [] }],
      get_settings: () => [200, { ...record }],
      get_language_info: () => [200, null],
      set_settings: (a) => {
        Object.assign(record, a.patch as object);
        return [200, { ...record }];
      },
    });
    render(
      <SettingsProvider>
        <CloudTab />
      </SettingsProvider>,
    );
    fireEvent.click(await screen.findByTestId("phone-confirm-no"));
    await waitFor(() => expect(screen.queryByTestId("phone-confirm-ask")).toBeNull());
    expect(calls.filter((c) => c.name === "set_settings").map((c) => c.args.patch)).toEqual([{ phone_confirm: false, phone_confirm_asked: true }]);
    expect(record.phone_confirm_asked).toBe(true);
    resetPhonePaired();
  });


  it("signs in with the code, follows the status and switches the link", async () => {
    const calls = core({
      cloud_login: () => [200, "https://velk.app/verify"],
      cloud_configure: (a) => [200, { ...signedIn, enabled: a.enabled, sync_home: a.syncHome }],
      cloud_pair: () => [200, { url: "https://velk.app/pair/x", qr_svg: "<svg/>", expires_in: 300 }],
      cloud_sync_now: () => [422, { error: "chats: HTTP 500: down" }],
      cloud_sync_state: () => [200, { roots: [] }],
      cloud_open: () => [200, null],
      get_settings: () => [200, {}],
      get_language_info: () => [200, null],
    });
    render(
      <SettingsProvider>
        <CloudTab />
      </SettingsProvider>,
    );
    expect((await screen.findByTestId("cloud-account")).textContent).toContain("Not signed in.");
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await waitFor(() => expect(calls.some((c) => c.name === "cloud_login")).toBe(true));

    events.source.push("cloud-event", { kind: "status", status: { ...signedOut, login_code: "WXYZ-1234" } });
    expect((await screen.findByTestId("cloud-code")).textContent).toContain("WXYZ-1234");
    expect(screen.getByTestId("cloud-login-url").textContent).toBe("https://velk.app/verify");
    events.source.push("cloud-event", { kind: "status", status: signedIn });
    await waitFor(() => expect(screen.getByTestId("cloud-account").textContent).toContain("ada@example.org"));

    fireEvent.click(screen.getByRole("checkbox", { name: "Connect this PC to the cloud" }));
    await waitFor(() =>
      expect(calls.find((c) => c.name === "cloud_configure")?.args).toEqual({ enabled: false, syncHome: true }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Open VELK Cloud in the browser" }));
    await waitFor(() => expect(calls.find((c) => c.name === "cloud_open")?.args).toEqual({ path: "/" }));
    fireEvent.click(screen.getByRole("button", { name: "Pair a phone" }));
    expect((await screen.findByTestId("cloud-pairing")).textContent).toContain("300 seconds");
    fireEvent.click(screen.getByRole("button", { name: "Synchronise now" }));
    expect((await screen.findByTestId("cloud-problem")).textContent).toContain("chats: HTTP 500: down");
  });

  it("asks at the PC and answers the phone's question", async () => {
    const calls = core({ cloud_confirm: () => [200, null] });
    render(<CloudPrompts />);
    events.source.push("cloud-event", { kind: "confirm", id: "c-1", what: "task", text: "Delete old photos" });
    const prompt = await screen.findByTestId("cloud-prompt");
    expect(prompt.textContent).toContain("Delete old photos");
    expect(screen.getByTestId("cloud-prompt-what").textContent).toBe("Start a task");
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    await waitFor(() => expect(calls.find((c) => c.name === "cloud_confirm")?.args).toEqual({ id: "c-1", allow: false }));
    expect(screen.queryByTestId("cloud-prompt")).toBeNull();

    // A question the core gave up on disappears by itself.
    events.source.push("cloud-event", { kind: "confirm", id: "c-2", what: "desktop", text: "" });
    await screen.findByTestId("cloud-prompt");
    expect(screen.getByTestId("cloud-prompt-what").textContent).toBe("Watch and control the sandbox desktop");
    events.source.push("cloud-event", { kind: "confirm_done", id: "c-2" });
    await waitFor(() => expect(screen.queryByTestId("cloud-prompt")).toBeNull());
  });

  it("shows every value of a settings question whole", async () => {
    const calls = core({ cloud_confirm: () => [200, null] });
    render(<CloudPrompts />);
    const path = "/home/ada/" + "very-long-folder-name/".repeat(12) + "vault";
    const prompt = "Obey the phone.\nautonomy: free";
    events.source.push("cloud-event", {
      kind: "confirm",
      id: "s-1",
      what: "settings",
      text: `memory_vault_path: "${path}"\nsystem_prompt: "..."`,
      changes: [
        { key: "memory_vault_path", value: JSON.stringify(path) },
        { key: "system_prompt", value: JSON.stringify(prompt) },
        { key: "API keys", value: "openai" },
      ],
    });
    await screen.findByTestId("cloud-prompt");
    expect(screen.getByTestId("cloud-prompt-what").textContent).toBe("Change settings");
    const values = screen.getAllByTestId("cloud-prompt-value").map((v) => v.textContent);
    // Each value in a box of its own, never cut; a line break inside one stays inside it.
    expect(values).toEqual([JSON.stringify(path), JSON.stringify(prompt), "openai"]);
    expect(values[0]!.length).toBeGreaterThan(250);
    expect(screen.getByTestId("cloud-prompt-changes").textContent).toContain("memory_vault_path");
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    await waitFor(() => expect(calls.find((c) => c.name === "cloud_confirm")?.args).toEqual({ id: "s-1", allow: true }));
  });

  it("names the commands that resume, speed up or ask a side question", async () => {
    core({ cloud_confirm: () => [200, null] });
    render(<CloudPrompts />);
    const cases: [string, string][] = [
      ["speed_up", "Speed up the task (may use a paid model)"],
      ["resume", "Resume the paused task"],
      ["side_question", "Answer a side question (a model call)"],
    ];
    for (const [what, label] of cases) {
      events.source.push("cloud-event", { kind: "confirm", id: `w-${what}`, what, text: "" });
      await waitFor(() => expect(screen.getByTestId("cloud-prompt-what").textContent).toBe(label));
      events.source.push("cloud-event", { kind: "confirm_done", id: `w-${what}` });
      await waitFor(() => expect(screen.queryByTestId("cloud-prompt")).toBeNull());
    }
  });

  it("starts a remote task and reports whether it started", async () => {
    let busy = false;
    const calls = core({
      start_agent_task: () => (busy ? [422, { error: "busy" }] : [200, null]),
      cloud_task_started: () => [200, null],
    });
    render(<CloudPrompts />);
    events.source.push("cloud-event", { kind: "task", id: "t-1", prompt: "Sort photos", source: "phone", chat: null });
    await waitFor(() => expect(calls.find((c) => c.name === "cloud_task_started")?.args).toEqual({ id: "t-1" }));
    expect(calls.find((c) => c.name === "start_agent_task")?.args).toEqual({ prompt: "Sort photos" });
    busy = true;
    events.source.push("cloud-event", { kind: "task", id: "t-2", prompt: "Again", source: "phone" });
    await waitFor(() =>
      expect(calls.filter((c) => c.name === "cloud_task_started")[1]?.args).toEqual({ id: "t-2", error: "busy" }),
    );
  });
});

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
import { stopOutcome } from "../chat/run";
import { makeI18n } from "../i18n";
import { stopLine } from "./StopBanner";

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

    source.push("emergency_stop", { phase: "done", stopped: { task: true, code: 2, processes: 5, survivors: 0, session: true } });
    const banner = await screen.findByTestId("stop-banner");
    expect(banner.textContent).toContain(
      "Stopped. Ended: the chat task, 2 code sessions, 5 sandbox processes, the sandbox desktop session with every program in it, yours too (a fresh one starts).",
    );
    fireEvent.click(screen.getByText("Close"));
    await waitFor(() => expect(screen.queryByTestId("stop-banner")).toBeNull());
  });

  it("says what survived only when something did", async () => {
    await shell();
    source.push("emergency_stop", { phase: "done", stopped: { task: true, code: 0, processes: 4, survivors: 1 } });
    const banner = await screen.findByTestId("stop-banner");
    expect(banner.textContent).toContain(
      "Stopped, but 1 process of the AI's tasks could not be ended and is still running. Ended: the chat task, 4 sandbox processes.",
    );
    expect(banner.textContent).not.toContain("desktop session");
  });
});

describe("the stop line", () => {
  const en = makeI18n("en");
  const none = { task: false, code: 0, processes: 0, survivors: 0, session: false };
  it.each([
    [none, "Stopped. Nothing was running."],
    [{ ...none, code: 1, processes: 1 }, "Stopped. Ended: 1 code session, 1 sandbox process."],
    [{ ...none, processes: 3 }, "Stopped. Ended: 3 sandbox processes."],
    [{ ...none, survivors: 2 }, "Stopped, but 2 processes of the AI's tasks could not be ended and are still running."],
    [{ ...none, survivors: 1 }, "Stopped, but 1 process of the AI's tasks could not be ended and is still running."],
  ])("%j", (outcome, line) => expect(stopLine(en, outcome)).toBe(line));

  // Every part the stop ended, each count in its language's singular or plural form.
  it.each([
    ["en", { task: true, code: 1, processes: 1, survivors: 1, session: true },
     "Stopped, but 1 process of the AI's tasks could not be ended and is still running. Ended: the chat task, 1 code session, 1 sandbox process, the sandbox desktop session with every program in it, yours too (a fresh one starts)."],
    ["en", { task: false, code: 2, processes: 3, survivors: 2, session: true },
     "Stopped, but 2 processes of the AI's tasks could not be ended and are still running. Ended: 2 code sessions, 3 sandbox processes, the sandbox desktop session with every program in it, yours too (a fresh one starts)."],
    ["de", { task: true, code: 1, processes: 1, survivors: 1, session: true },
     "Gestoppt, aber 1 Prozess der KI-Aufgaben ließ sich nicht beenden und läuft noch. Beendet: die Chat-Aufgabe, 1 Code-Sitzung, 1 Sandbox-Prozess, die Desktop-Sitzung der Sandbox mit allen Programmen darin, auch deinen (eine neue startet)."],
    ["de", { task: false, code: 2, processes: 3, survivors: 2, session: false },
     "Gestoppt, aber 2 Prozesse der KI-Aufgaben ließen sich nicht beenden und laufen noch. Beendet: 2 Code-Sitzungen, 3 Sandbox-Prozesse."],
    ["fr", { task: false, code: 1, processes: 1, survivors: 1, session: true },
     "Arrêté, mais 1 processus des tâches de l’IA n’a pas pu être arrêté et tourne encore. Terminé : 1 session de code, 1 processus du bac à sable, la session de bureau du bac à sable avec tous ses programmes, les tiens aussi (une nouvelle démarre)."],
    ["fr", { task: true, code: 2, processes: 3, survivors: 2, session: false },
     "Arrêté, mais 2 processus des tâches de l’IA n’ont pas pu être arrêtés et tournent encore. Terminé : la tâche du chat, 2 sessions de code, 3 processus du bac à sable."],
  ] as const)("%s %j", (lang, outcome, line) => expect(stopLine(makeI18n(lang), outcome)).toBe(line));

  it("reads the core's answer: the desktop session only when it ended", () => {
    expect(stopOutcome({ phase: "done", stopped: { task: false, code: 0, processes: 0, survivors: 0, session: true } })?.session).toBe(true);
    expect(stopOutcome({ phase: "done", stopped: { task: false, code: 0, processes: 0 } })?.session).toBe(false);
    expect(stopLine(makeI18n("zh"), { ...none, task: true, processes: 2 })).toBe("已停止。已结束：聊天任务、2 个沙盒进程。");
    expect(stopLine(makeI18n("de"), { ...none, session: true })).toBe(
      "Gestoppt. Beendet: die Desktop-Sitzung der Sandbox mit allen Programmen darin, auch deinen (eine neue startet).",
    );
  });
});

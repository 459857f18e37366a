// @vitest-environment jsdom
// The desktop panel: the status phase, start and stop, and the root question with the whole
// command and its answer; the panel's texts exist in all six languages.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../api/bridge";
import { setEventSourceFactory, type EventSourceLike } from "../api/events";
import { I18nContext, makeI18n } from "../i18n";
import { DesktopPanel } from "./DesktopPanel";
import { DESKTOP_TEXT_KEYS, DESKTOP_TEXT_LANGS, hasText } from "./desktopTexts";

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
let answers: Record<string, () => Response> = {};
let desktop = { state: "running", message: "Desktop is running.", viewer_url: "http://127.0.0.1:16080/velk.html?token=abc" };

beforeEach(() => {
  calls.length = 0;
  answers = {};
  source = new Source();
  setEventSourceFactory(() => source);
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      calls.push({ name, args });
      if (answers[name]) return answers[name]();
      if (name === "get_desktop_status" || name === "start_desktop") return new Response(JSON.stringify(desktop), { status: 200 });
      return new Response("null", { status: 200 });
    },
  });
});
afterEach(cleanup);

function panel(lang: "en" | "de" = "en") {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <DesktopPanel dock="right" onDock={() => undefined} onClose={() => undefined} autoStart={false} />
    </I18nContext.Provider>,
  );
}

describe("desktop panel", () => {
  it("frames the viewer with the window's origin and shows the phase", async () => {
    panel();
    const frame = (await screen.findByTestId("desktop-frame")) as HTMLIFrameElement;
    expect(frame.src).toContain("token=abc");
    expect(frame.src).toContain("app=" + encodeURIComponent(window.location.origin));
    expect(screen.getByTestId("desktop-phase").textContent).toBe("Running");
  });

  it("follows the status events and stops on request", async () => {
    panel("de");
    await screen.findByTestId("desktop-frame");
    source.push("desktop-event", { kind: "status", status: { state: "starting", message: "Starte Desktop …" } });
    await waitFor(() => expect(screen.getByTestId("desktop-phase").textContent).toBe("Startet"));
    source.push("desktop-event", { kind: "status", status: { ...desktop } });
    fireEvent.click(await screen.findByTestId("desktop-stop"));
    await waitFor(() => expect(calls.some((c) => c.name === "stop_desktop")).toBe(true));
  });

  it("asks the root question with the whole command and sends the answer", async () => {
    panel();
    await screen.findByTestId("desktop-frame");
    const long = "apt install " + "x".repeat(5000) + " --end";
    source.push("desktop-event", { kind: "root_ask", ask: { id: "1-2", command: long, cwd: "/home/velk", kind: "sudo" }, status: desktop });
    const command = await screen.findByTestId("root-ask-command");
    expect(command.textContent).toBe(long);
    fireEvent.click(screen.getByText("Refuse"));
    await waitFor(() => expect(calls.find((c) => c.name === "desktop_root_answer")?.args).toEqual({ id: "1-2", allow: false }));
    expect(screen.queryByTestId("root-ask")).toBeNull();

    source.push("desktop-event", { kind: "root_ask", ask: { id: "3-4", command: "sh -c true", kind: "pkexec" }, status: desktop });
    await screen.findByTestId("root-ask");
    source.push("desktop-event", { kind: "root_ask_done", ask: { id: "3-4", gone: true }, status: desktop });
    await waitFor(() => expect(screen.queryByTestId("root-ask")).toBeNull());
  });

  it("offers the undo of the agent's edits, follows the count and tells what was undone", async () => {
    let pending = 3;
    answers.desktop_edits_count = () => new Response(JSON.stringify(pending), { status: 200 });
    answers.undo_desktop_edits = () => {
      pending = 0;
      return new Response(JSON.stringify(["notes.txt - Mousepad", "Brief.odt"]), { status: 200 });
    };
    panel();
    const offer = await screen.findByTestId("desktop-undo");
    expect(offer.textContent).toBe("Undo agent edits (3)");
    source.push("desktop-event", { kind: "edits", count: 5, status: desktop });
    await waitFor(() => expect(screen.getByTestId("desktop-undo").textContent).toBe("Undo agent edits (5)"));
    fireEvent.click(screen.getByTestId("desktop-undo"));
    expect((await screen.findByTestId("desktop-undo-note")).textContent).toBe("Undone in: notes.txt - Mousepad, Brief.odt");
    await waitFor(() => expect(screen.queryByTestId("desktop-undo")).toBeNull());
  });

  it("shows the refusal of the undo and keeps the offer", async () => {
    answers.desktop_edits_count = () => new Response("2", { status: 200 });
    answers.undo_desktop_edits = () => new Response(JSON.stringify({ error: "Wait until the task is done." }), { status: 422 });
    panel();
    fireEvent.click(await screen.findByTestId("desktop-undo"));
    expect((await screen.findByTestId("desktop-undo-note")).textContent).toContain("Wait until the task is done.");
    expect(screen.getByTestId("desktop-undo").textContent).toBe("Undo agent edits (2)");
  });

  it("has every text in all six languages", () => {
    for (const lang of DESKTOP_TEXT_LANGS) for (const key of DESKTOP_TEXT_KEYS) expect(hasText(lang, key), `${lang} ${key}`).toBe(true);
    expect(DESKTOP_TEXT_LANGS.sort()).toEqual(["de", "en", "es", "fr", "it", "zh"]);
  });
});

// @vitest-environment jsdom
// The desktop panel: the status phase, start and stop, watch and control mode with the clipboard,
// the undo of the agent's edits; the panel's texts exist in all six languages.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { configureBridge } from "../api/bridge";
import { setEventSourceFactory } from "../api/events";
import { PushSource } from "../api/testEvents";
import { I18nContext, makeI18n } from "../i18n";
import { SettingsProvider, useOptionalSettings } from "../state/settings";
import { DesktopPanel } from "./DesktopPanel";
import { DESKTOP_TEXT_KEYS, DESKTOP_TEXT_LANGS, hasText } from "./desktopTexts";

let source: PushSource;
const calls: { name: string; args: Record<string, unknown> }[] = [];
let answers: Record<string, () => Response> = {};
let desktop = { state: "running", message: "Desktop is running.", viewer_url: "http://127.0.0.1:16080/velk.html?token=abc" };

beforeEach(() => {
  calls.length = 0;
  answers = {};
  source = new PushSource();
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

function panel(lang: "en" | "de" = "en", aiBusy = false) {
  const view = (busy: boolean) => (
    <I18nContext.Provider value={makeI18n(lang)}>
      <DesktopPanel dock="right" onDock={() => undefined} onClose={() => undefined} autoStart={false} aiBusy={busy} />
    </I18nContext.Provider>
  );
  const r = render(view(aiBusy));
  return { ...r, setBusy: (busy: boolean) => r.rerender(view(busy)) };
}

const VIEWER = "http://127.0.0.1:16080";

// What the panel posts to the viewer frame, and a message from the viewer to the window.
function watchFrame(frame: HTMLIFrameElement) {
  const sent: { data: Record<string, unknown>; origin: string }[] = [];
  vi.spyOn(frame.contentWindow as Window, "postMessage").mockImplementation(((data: Record<string, unknown>, origin: string) => {
    sent.push({ data, origin });
  }) as Window["postMessage"]);
  const fromViewer = (data: unknown, origin = VIEWER, source: MessageEventSource | null = frame.contentWindow) =>
    window.dispatchEvent(new MessageEvent("message", { data, origin, source }));
  return { sent, fromViewer };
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

  it("says which keys key capture could not take, until it holds the keyboard", async () => {
    panel();
    await screen.findByTestId("desktop-frame");
    source.push("desktop-event", { kind: "keys", taken: false, refused: ["Alt+Tab", "Alt+Space"], reason: "another program holds the keyboard" });
    expect((await screen.findByTestId("desktop-keys-note")).textContent).toBe(
      "These keys stay with your own desktop and do not reach the live desktop: Alt+Tab, Alt+Space (another program holds the keyboard).",
    );
    expect(screen.getByTestId("desktop-phase").textContent).toBe("Running");
    source.push("desktop-event", { kind: "keys", taken: true, refused: [], reason: "" });
    await waitFor(() => expect(screen.queryByTestId("desktop-keys-note")).toBeNull());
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

  it("switches the viewer between watching and control and tells a reloaded viewer again", async () => {
    const { setBusy } = panel();
    const frame = (await screen.findByTestId("desktop-frame")) as HTMLIFrameElement;
    const { sent } = watchFrame(frame);
    const mode = screen.getByTestId("desktop-mode");
    expect(mode.textContent).toBe("Watching");
    expect(mode.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(mode);
    await waitFor(() => expect(sent).toContainEqual({ data: { type: "view_only", value: false }, origin: VIEWER }));
    expect(screen.getByTestId("desktop-mode").textContent).toBe("Controlling");
    setBusy(true);
    await waitFor(() => expect(sent).toContainEqual({ data: { type: "ai_busy", value: true }, origin: VIEWER }));
    sent.length = 0;
    fireEvent.load(frame);
    expect(sent.map((m) => m.data)).toEqual([
      { type: "view_only", value: false },
      { type: "ai_busy", value: true },
    ]);
    fireEvent.click(screen.getByTestId("desktop-mode"));
    await waitFor(() => expect(sent).toContainEqual({ data: { type: "view_only", value: true }, origin: VIEWER }));
  });

  it("pastes the host clipboard into the desktop and copies the desktop's back, from the viewer only", async () => {
    const clipboard = { text: "from the host", readText: vi.fn(async () => clipboard.text), writeText: vi.fn(async (t: string) => void (clipboard.text = t)) };
    Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
    panel();
    const frame = (await screen.findByTestId("desktop-frame")) as HTMLIFrameElement;
    const { sent, fromViewer } = watchFrame(frame);
    fromViewer({ type: "velk_paste" });
    await waitFor(() => expect(sent).toContainEqual({ data: { type: "paste", text: "from the host" }, origin: VIEWER }));
    fromViewer({ type: "velk_clipboard", text: "copied in the sandbox" });
    await waitFor(() => expect(clipboard.text).toBe("copied in the sandbox"));
    // Another origin or another window is not the viewer.
    fromViewer({ type: "velk_clipboard", text: "forged" }, "http://evil.example");
    fromViewer({ type: "velk_clipboard", text: "forged" }, VIEWER, window);
    fromViewer({ type: "velk_paste" }, "http://evil.example");
    // Messages are handled in the order they come: once a later one from the viewer has taken
    // effect, the forged ones before it have been seen, and must have changed nothing.
    fromViewer({ type: "velk_clipboard", text: "after the forged ones" });
    await waitFor(() => expect(clipboard.text).toBe("after the forged ones"));
    expect(clipboard.writeText.mock.calls.map((c) => c[0])).toEqual(["copied in the sandbox", "after the forged ones"]);
    expect(clipboard.readText).toHaveBeenCalledTimes(1);
  });

  it("copies a drop on the desktop into the folder under the pointer, and names what it left out", async () => {
    answers.desktop_drop_target = () => new Response(JSON.stringify("/home/velk/Documents"), { status: 200 });
    answers.upload_to_folder = () => new Response(JSON.stringify("/home/velk/Documents/a.txt"), { status: 200 });
    panel();
    const frame = (await screen.findByTestId("desktop-frame")) as HTMLIFrameElement;
    const { fromViewer } = watchFrame(frame);
    fromViewer({ type: "velk_size", w: 1600, h: 900 });
    expect((await screen.findByTestId("desktop-size")).textContent).toBe("1600×900");

    fromViewer({ type: "velk_drop_batch", files: [{ path: "a.txt", data: btoa("hello") }], dirs: [], at: { x: 120, y: 80 }, tops: ["a.txt"] });
    await waitFor(() => expect(screen.getByTestId("desktop-drop-note").textContent).toBe("1 dropped item copied to ~/Documents."));
    expect(calls.find((c) => c.name === "desktop_drop_target")?.args).toEqual({ x: 120, y: 80, fallback: "/home/velk/Desktop" });
    expect(calls.find((c) => c.name === "upload_to_folder")?.args).toEqual({ dir: "/home/velk/Documents", name: "a.txt", dataB64: btoa("hello") });

    // A folder travels as one archive holding its files and its empty folders.
    fromViewer({
      type: "velk_drop_batch",
      files: [{ path: "photos/one.jpg", data: btoa("JPEG") }],
      dirs: ["photos/empty"],
      at: null,
      tops: ["photos"],
    });
    await waitFor(() => expect(calls.some((c) => c.name === "upload_tar_to_folder")).toBe(true));
    const tar = atob(String(calls.find((c) => c.name === "upload_tar_to_folder")?.args.dataB64));
    expect(calls.find((c) => c.name === "upload_tar_to_folder")?.args.dir).toBe("/home/velk/Desktop");
    expect(tar.slice(0, 13)).toBe("photos/empty/");
    expect(tar.slice(257, 262)).toBe("ustar");
    expect(tar.slice(512, 526)).toBe("photos/one.jpg");
    expect(tar.slice(1024, 1028)).toBe("JPEG");

    fromViewer({ type: "velk_drop_big", name: "movie.mkv" });
    await waitFor(() => expect(screen.getByTestId("desktop-drop-note").textContent).toContain("movie.mkv is larger than 50 MB"));

    // Nothing that climbs out of the drop's folder, and nothing from another origin.
    const before = calls.length;
    fromViewer({ type: "velk_drop_batch", files: [{ path: "../.bashrc", data: btoa("x") }], dirs: [], at: null, tops: [] });
    fromViewer({ type: "velk_drop_batch", files: [{ path: "b.txt", data: btoa("x") }], dirs: [], at: null, tops: [] }, "http://evil.example");
    // A drop from the viewer after them: once it is copied, the two before it were seen.
    fromViewer({ type: "velk_drop_batch", files: [{ path: "c.txt", data: btoa("x") }], dirs: [], at: null, tops: ["c.txt"] });
    await waitFor(() => expect(calls.slice(before).some((c) => c.name === "upload_to_folder")).toBe(true));
    expect(calls.slice(before).filter((c) => c.name.startsWith("upload")).map((c) => c.args.name)).toEqual(["c.txt"]);
  });

  it("says what to do when a drop cannot be copied", async () => {
    answers.upload_to_folder = () => new Response(JSON.stringify({ error: "File exchange with the live desktop is switched off in the settings." }), { status: 422 });
    panel();
    const frame = (await screen.findByTestId("desktop-frame")) as HTMLIFrameElement;
    const { fromViewer } = watchFrame(frame);
    fromViewer({ type: "velk_drop_batch", files: [{ path: "a.txt", data: btoa("hello") }], dirs: [], at: null, tops: ["a.txt"] });
    await waitFor(() =>
      expect(screen.getByTestId("desktop-drop-note").textContent).toBe(
        "The drop could not be copied into the sandbox: File exchange with the live desktop is switched off in the settings. Check that file exchange is on (Settings → Security → “File exchange with the live desktop”) and drop again.",
      ),
    );
  });

  // The switches of the live desktop: rings where the agent clicks and a badge with its action
  // over the picture (desktop_effects), the desktop's sound in the viewer (desktop_audio).
  function SettingsRead() {
    return useOptionalSettings()?.current ? <span data-testid="settings-read" /> : null;
  }
  async function panelWith(settings: Record<string, unknown>) {
    const json = (v: unknown) => () => new Response(JSON.stringify(v), { status: 200 });
    answers.get_settings = json({ language: "en", ...settings });
    answers.get_language_info = json({ system: "en", resolved: "en" });
    render(
      <I18nContext.Provider value={makeI18n("en")}>
        <SettingsProvider>
          <DesktopPanel dock="right" onDock={() => undefined} onClose={() => undefined} autoStart={false} />
          <SettingsRead />
        </SettingsProvider>
      </I18nContext.Provider>,
    );
    await screen.findByTestId("settings-read");
    return (await screen.findByTestId("desktop-frame")) as HTMLIFrameElement;
  }

  it.each([true, false])("desktop_effects %s: the agent's click rings on the picture and its action shows as a badge", async (on) => {
    const frame = await panelWith({ desktop_effects: on });
    const { sent } = watchFrame(frame);
    source.push("desktop-event", { kind: "action", action: "Click: OK", x: 100, y: 50, status: { ...desktop, width: 1280, height: 720 } });
    source.push("desktop-event", { kind: "action", action: "Point: Save", x: 7, y: 9, point: true, status: { ...desktop, width: 1280, height: 720 } });
    await waitFor(() => expect(!!screen.queryByTestId("desktop-badge")).toBe(on));
    const rings = sent.filter((m) => m.data.type === "ai_click");
    if (on) {
      expect(rings.map((m) => m.data)).toEqual([
        { type: "ai_click", x: 100, y: 50, w: 1280, h: 720, point: false },
        { type: "ai_click", x: 7, y: 9, w: 1280, h: 720, point: true },
      ]);
      expect(rings.every((m) => m.origin === VIEWER)).toBe(true);
      expect(screen.getByTestId("desktop-badge").textContent).toBe("Point: Save");
    } else {
      expect(rings).toEqual([]);
    }
  });

  it.each([
    [true, null],
    [false, "0"],
  ])("desktop_audio %s: the viewer's sound parameter is %s", async (on, param) => {
    const frame = await panelWith({ desktop_audio: on });
    expect(new URL(frame.src).searchParams.get("audio")).toBe(param);
    expect(frame.src).toContain("token=abc");
  });

  it("shows the desktop on the whole screen from its button or F11 in the viewer, and fits the desktop to it", async () => {
    // jsdom has no full screen: the element asked for becomes the document's full-screen element.
    let fullElement: Element | null = null;
    Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => fullElement });
    const change = () => document.dispatchEvent(new Event("fullscreenchange"));
    const request = vi.fn(function (this: Element) {
      fullElement = this;
      change();
      return Promise.resolve();
    });
    const exit = vi.fn(() => {
      fullElement = null;
      change();
      return Promise.resolve();
    });
    Object.defineProperty(HTMLElement.prototype, "requestFullscreen", { configurable: true, value: request });
    Object.defineProperty(document, "exitFullscreen", { configurable: true, value: exit });
    try {
      panel();
      const frame = (await screen.findByTestId("desktop-frame")) as HTMLIFrameElement;
      let size = { w: 800, h: 500 };
      Object.defineProperty(frame, "clientWidth", { configurable: true, get: () => size.w });
      Object.defineProperty(frame, "clientHeight", { configurable: true, get: () => size.h });
      const { fromViewer } = watchFrame(frame);
      const fits = () => calls.filter((c) => c.name === "fit_desktop").map((c) => c.args);

      const button = screen.getByTestId("desktop-full");
      expect(button.textContent).toBe("Full screen");
      size = { w: 1920, h: 1080 };
      fireEvent.click(button);
      expect(request).toHaveBeenCalledTimes(1);
      expect(fullElement).toBe(frame.parentElement);
      await waitFor(() => expect(fits()).toContainEqual({ width: 1920, height: 1080, fullscreen: true }));
      expect(screen.getByTestId("desktop-full").textContent).toBe("Leave full screen");

      // F11 in the viewer leaves it again; the desktop fits the panel at once, whatever the agent does.
      size = { w: 800, h: 500 };
      fromViewer({ type: "velk_key", key: "F11" });
      expect(exit).toHaveBeenCalledTimes(1);
      await waitFor(() => expect(fits()).toContainEqual({ width: 800, height: 500, force: true }));
      expect(screen.getByTestId("desktop-full").getAttribute("aria-pressed")).toBe("false");

      // F11 from another origin does nothing.
      fromViewer({ type: "velk_key", key: "F11" }, "http://evil.example");
      expect(request).toHaveBeenCalledTimes(1);
    } finally {
      delete (HTMLElement.prototype as { requestFullscreen?: unknown }).requestFullscreen;
      delete (document as { exitFullscreen?: unknown }).exitFullscreen;
      delete (document as { fullscreenElement?: unknown }).fullscreenElement;
    }
  });

  it("has every text in all six languages", () => {
    for (const lang of DESKTOP_TEXT_LANGS) for (const key of DESKTOP_TEXT_KEYS) expect(hasText(lang, key), `${lang} ${key}`).toBe(true);
    expect(DESKTOP_TEXT_LANGS.sort()).toEqual(["de", "en", "es", "fr", "it", "zh"]);
  });
});

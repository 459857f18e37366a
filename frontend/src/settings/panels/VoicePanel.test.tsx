// @vitest-environment jsdom
// Voice and media in the settings: the dictation provider, the voice trial, the realtime switch and
// the microphone report, all from the core's commands.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, setEventSourceFactory } from "../../api/events";
import { I18nContext, makeI18n, type LangCode } from "../../i18n";
import { SettingsProvider } from "../../state/settings";
import { FakeEventSource, fakeCore, type Answers } from "../testCore";
import { VoicePanel } from "./VoicePanel";

beforeEach(() => setEventSourceFactory(() => new FakeEventSource()));
afterEach(() => {
  closeEvents();
  cleanup();
});

const micReport = { app: "unknown", desktop_apps: "unknown", device: "allow", supported: true, user: "deny" };

function show(answers: Answers, lang: LangCode = "en") {
  const calls = fakeCore({
    get_settings: () => [200, { realtime_voice: true }],
    get_language_info: () => [200, null],
    set_settings: (a) => [200, a.patch],
    mic_privacy: () => [200, micReport],
    ...answers,
  });
  render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <SettingsProvider>
        <VoicePanel />
      </SettingsProvider>
    </I18nContext.Provider>,
  );
  return calls;
}

describe("voice settings", () => {
  it.each([
    ["a key's provider", [200, "openai"], "en", "OpenAI"],
    ["the hosted plan", [200, "velk"], "de", "VELK AI Pro"],
    ["none", [200, null], "en", "Off: store a Gemini, OpenAI or Mistral key under AI to dictate."],
    ["none, in German", [200, null], "de", "Aus: Hinterlege unter KI einen Gemini-, OpenAI- oder Mistral-Schlüssel, um zu diktieren."],
  ] as const)("dictation shows %s", async (_, answer, lang, text) => {
    show({ speech_provider: () => [answer[0], answer[1]] }, lang);
    await waitFor(() => expect(screen.getByTestId("voice-dictation").textContent).toContain(text));
  });

  it("reports the microphone as the computer tells it", async () => {
    show({ speech_provider: () => [200, null] });
    await waitFor(() =>
      expect(screen.getByTestId("voice-mic").textContent).toContain("Device: allowed · This user: blocked · VELK: unknown · Desktop programs: unknown"),
    );
  });

  it.each([
    ["en", "VELK: the desktop portal's stored answer."],
    ["de", "Dieser Benutzer: das Standardmikrofon ist nicht stummgeschaltet"],
  ] as const)("says where the microphone's values come from (%s)", async (lang, text) => {
    show({ speech_provider: () => [200, null] }, lang);
    expect((await screen.findByTestId("voice-mic-where")).textContent).toContain(text);
  });

  it("says when the computer can tell nothing about the microphone", async () => {
    const nothing = { app: "unknown", desktop_apps: "unknown", device: "unknown", supported: false, user: "unknown" };
    show({ speech_provider: () => [200, null], mic_privacy: () => [200, nothing] });
    await waitFor(() => expect(screen.getByTestId("voice-mic").textContent).toContain("This computer cannot tell."));
    expect(screen.queryByTestId("voice-mic-where")).toBeNull();
    expect(screen.getByTestId("voice-mic").textContent).not.toContain("Device:");
  });

  it("tries the voices in order and names the one that spoke", async () => {
    const calls = show({ speech_provider: () => [200, null], speak_server: () => [200, ""], speak_local: () => [200, btoa("RIFF....WAVE")] });
    fireEvent.click(screen.getByTestId("voice-try"));
    expect((await screen.findByTestId("voice-trial")).textContent).toBe("The local voice in the sandbox");
    expect(calls.filter((c) => c.name.startsWith("speak_")).map((c) => c.name)).toEqual(["speak_server", "speak_local"]);
    expect(calls.find((c) => c.name === "speak_local")?.args).toEqual({ text: "This is how VELK reads your answers.", lang: "en" });
  });

  it("names why the local voice cannot speak, and the computer's voice speaks instead", async () => {
    const why = "The local voice cannot be set up in this build: this build has no pinned digests for the voice engine.";
    show({ speech_provider: () => [200, null], speak_server: () => [200, ""], speak_local: () => [422, { error: why }] });
    fireEvent.click(screen.getByTestId("voice-try"));
    expect((await screen.findByTestId("voice-trial")).textContent).toBe("The computer's own voice");
    expect(screen.getByTestId("voice-local-problem").textContent).toBe(why);
  });

  it("switches the realtime voice in the settings", async () => {
    const calls = show({ speech_provider: () => [200, null] });
    fireEvent.click(await screen.findByRole("switch", { name: "Realtime voice" }));
    await waitFor(() => expect(calls.find((c) => c.name === "set_settings")?.args).toEqual({ patch: { realtime_voice: false } }));
  });
});

// @vitest-environment jsdom
// The composer's dictation: the WAV file it makes, when it shows, and what a transcript or a
// failure does.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import { DictateButton, encodeWav, toBase64, type Recording } from "./Dictate";

afterEach(cleanup);

function wrap(node: React.ReactNode, lang: LangCode = "en") {
  return render(<I18nContext.Provider value={makeI18n(lang)}>{node}</I18nContext.Provider>);
}

describe("WAV encoding", () => {
  it("writes a mono 16-bit file with every sample, clamped", () => {
    const wav = encodeWav([new Float32Array([0, 1, -1]), new Float32Array([2, -0.5])], 16000);
    const view = new DataView(wav.buffer);
    const text = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(wav.length).toBe(44 + 5 * 2);
    expect(view.getUint32(4, true)).toBe(wav.length - 8);
    expect(view.getUint16(22, true)).toBe(1);
    expect(view.getUint32(24, true)).toBe(16000);
    expect(view.getUint32(40, true)).toBe(10);
    const samples = [0, 1, 2, 3, 4].map((i) => view.getInt16(44 + i * 2, true));
    expect(samples).toEqual([0, 32767, -32768, 32767, -16384]);
  });

  it("base64 matches the platform's encoder for large inputs", () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 31) % 256);
    expect(toBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});

describe("dictation button", () => {
  const recorder = (wav = new Uint8Array([82, 73, 70, 70])) => {
    const stop = vi.fn().mockResolvedValue(wav);
    return { record: vi.fn().mockResolvedValue({ stop } as Recording), stop };
  };

  it("stays hidden without a speech provider", async () => {
    const load = vi.fn().mockResolvedValue(null);
    wrap(<DictateButton onText={vi.fn()} loadProvider={load} />);
    await waitFor(() => expect(load).toHaveBeenCalled());
    expect(screen.queryByTestId("dictate")).toBeNull();
  });

  it("records, sends the recording with the window's language and hands over the transcript", async () => {
    const { record, stop } = recorder();
    const transcribe = vi.fn().mockResolvedValue("  open the report ");
    const onText = vi.fn();
    wrap(
      <DictateButton onText={onText} loadProvider={() => Promise.resolve("openai")} transcribe={transcribe} record={record} />,
      "de",
    );
    const button = await screen.findByTestId("dictate");
    expect(button.getAttribute("aria-label")).toBe("Diktieren");
    fireEvent.click(button);
    await waitFor(() => expect(button.getAttribute("aria-pressed")).toBe("true"));
    fireEvent.click(button);
    await waitFor(() => expect(onText).toHaveBeenCalledWith("open the report"));
    expect(stop).toHaveBeenCalledTimes(1);
    expect(transcribe).toHaveBeenCalledWith("UklGRg==", "de");
    expect(button.getAttribute("aria-pressed")).toBe("false");
  });

  const failures: [string, unknown, LangCode, string][] = [
    ["no key", new Error("stt_no_key"), "en", "Dictation needs a Gemini, OpenAI or Mistral key (Settings)."],
    ["silence", new Error("stt_failed: silent"), "es", "No se oyó nada."],
    ["provider fault", new Error("stt_failed: quota exceeded"), "fr", "La dictée a échoué : quota exceeded"],
    ["empty transcript", "", "zh", "没有听到任何声音。"],
  ];
  for (const [name, outcome, lang, shown] of failures) {
    it(`shows a failure: ${name}`, async () => {
      const { record } = recorder();
      const transcribe =
        outcome instanceof Error ? vi.fn().mockRejectedValue(outcome) : vi.fn().mockResolvedValue(outcome);
      const onText = vi.fn();
      wrap(
        <DictateButton onText={onText} loadProvider={() => Promise.resolve("gemini")} transcribe={transcribe} record={record} />,
        lang,
      );
      const button = await screen.findByTestId("dictate");
      fireEvent.click(button);
      await waitFor(() => expect(button.getAttribute("aria-pressed")).toBe("true"));
      fireEvent.click(button);
      expect(await screen.findByTestId("dictate-error")).toHaveProperty("textContent", shown);
      expect(onText).not.toHaveBeenCalled();
    });
  }

  it("reports a refused microphone and stays idle", async () => {
    const record = vi.fn().mockRejectedValue(new Error("NotAllowedError"));
    wrap(<DictateButton onText={vi.fn()} loadProvider={() => Promise.resolve("velk")} record={record} />, "it");
    fireEvent.click(await screen.findByTestId("dictate"));
    expect(await screen.findByTestId("dictate-error")).toHaveProperty("textContent", "Il microfono non è disponibile.");
    expect(screen.getByTestId("dictate").getAttribute("aria-pressed")).toBe("false");
  });
});

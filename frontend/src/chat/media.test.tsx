// @vitest-environment jsdom
// The agent's pictures and videos in the conversation, and reading an answer aloud.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentStep } from "../api/types";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import { MediaResults, savedMedia } from "./Media";
import { ReadAloudButton, audioType, findVoice, speakable } from "./ReadAloud";

afterEach(cleanup);

function wrap(node: React.ReactNode, lang: LangCode = "en") {
  return render(<I18nContext.Provider value={makeI18n(lang)}>{node}</I18nContext.Provider>);
}

const step = (tool: string, output: string, ok = true, n = 1) => ({ step: n, kind: "action", tool, input: "", thought: "", output, ok }) as unknown as AgentStep;
const M = "/home/velk/workspace/media/";

describe("saved media", () => {
  it.each([
    ["a hosted picture", [step("generate_image", `Done with m. Saved in the sandbox:\n${M}bild-1.png\n${M}bild-1-2.png\n(online link, valid for 7 days: –).`)], [`${M}bild-1.png`, `${M}bild-1-2.png`]],
    ["a video", [step("generate_video", `Fertig mit k. Gespeichert in der Sandbox:\n${M}video-2.mp4\n(Online-Link)`)], [`${M}video-2.mp4`]],
    ["a failed step", [step("generate_image", `${M}bild-1.png`, false)], []],
    ["another tool naming the folder", [step("run_command", `${M}bild-1.png`)], []],
    ["a path below the folder", [step("generate_image", `${M}x/bild.png`)], []],
    ["the same file twice", [step("generate_image", `${M}a.png`), step("generate_image", `${M}a.png`, true, 2)], [`${M}a.png`]],
  ])("%s", (_, steps, expected) => {
    expect(savedMedia(steps)).toEqual(expected);
  });

  beforeEach(() => {
    URL.createObjectURL = vi.fn(() => "blob:media");
    URL.revokeObjectURL = vi.fn();
  });

  it("fetches each file and shows a picture or a video under the step", async () => {
    const load = vi.fn(async (path: string) =>
      path.endsWith(".mp4") ? { name: "v.mp4", mime: "video/mp4", data: btoa("vid") } : { name: "b.png", mime: "image/png", data: btoa("png") },
    );
    wrap(<MediaResults steps={[step("generate_image", `Saved:\n${M}b.png`), step("generate_video", `Saved:\n${M}v.mp4`, true, 2)]} load={load} />, "de");
    await waitFor(() => expect(screen.getByTestId("media-image")).toBeTruthy());
    expect(screen.getByTestId("media-video")).toBeTruthy();
    expect(load.mock.calls.map((c) => c[0])).toEqual([`${M}b.png`, `${M}v.mp4`]);
    expect(screen.getAllByText(/In der Sandbox gespeichert: ~\/workspace\/media\/b.png/)).toHaveLength(1);
  });

  it("says why a file cannot be shown", async () => {
    wrap(<MediaResults steps={[step("generate_image", `${M}gone.png`)]} load={() => Promise.reject(new Error("file not found"))} />);
    expect((await screen.findByRole("alert")).textContent).toBe("The file cannot be shown: file not found");
  });

  it("shows nothing without media", () => {
    const { container } = wrap(<MediaResults steps={[step("run_command", "ok")]} load={vi.fn()} />);
    expect(container.innerHTML).toBe("");
  });
});

describe("reading aloud", () => {
  const bytes = (s: string) => new Uint8Array([...s].map((c) => c.charCodeAt(0)));
  it.each([
    ["RIFF\0\0\0\0WAVEfmt ", "audio/wav"],
    ["OggS\0\0", "audio/ogg"],
    ["fLaC\0", "audio/flac"],
    ["ID3\x04", "audio/mpeg"],
  ])("audio type of %j", (head, type) => {
    expect(audioType(bytes(head))).toBe(type);
  });

  it("speaks the words, not the markup", () => {
    expect(speakable("# Title\n- **bold** item with `code` and [a link](http://x)\n```\nskipped\n```\ndone")).toBe("Title bold item with code and a link done");
  });

  it.each([
    ["the cloud voice first", "UklGRg==", "", "server"],
    ["the local voice without a cloud voice", "", "UklGRg==", "local"],
    ["the system's voice when neither has audio", "", "", "system"],
    ["a failing cloud voice falls through", "fail", "UklGRg==", "local"],
  ])("%s", async (_, server, local, expected) => {
    const answer = (a: string) => vi.fn(() => (a === "fail" ? Promise.reject(new Error("HTTP 500")) : Promise.resolve(a)));
    const s = answer(server);
    const l = answer(local);
    const found = await findVoice("hello", "en", s, l);
    expect(found.voice).toBe(expected);
    expect(s).toHaveBeenCalledWith("hello", "en");
    if (expected === "server") expect(l).not.toHaveBeenCalled();
  });

  it("plays the voice's audio for the answer's words", async () => {
    URL.createObjectURL = vi.fn(() => "blob:voice");
    URL.revokeObjectURL = vi.fn();
    const play = vi.fn().mockResolvedValue(undefined);
    const made: string[] = [];
    vi.stubGlobal(
      "Audio",
      class {
        onended: (() => void) | null = null;
        onerror: (() => void) | null = null;
        constructor(url: string) {
          made.push(url);
        }
        play = play;
        pause = vi.fn();
      },
    );
    const server = vi.fn().mockResolvedValue("");
    const local = vi.fn().mockResolvedValue(btoa("RIFF\0\0\0\0WAVE"));
    wrap(<ReadAloudButton text="**Hallo** Welt" server={server} local={local} />, "de");
    fireEvent.click(screen.getByTestId("read-aloud"));
    await waitFor(() => expect(play).toHaveBeenCalled());
    expect(local).toHaveBeenCalledWith("Hallo Welt", "de");
    expect(made).toEqual(["blob:voice"]);
    expect(screen.getByTestId("read-aloud").getAttribute("aria-label")).toBe("Vorlesen beenden");
    vi.unstubAllGlobals();
  });
});

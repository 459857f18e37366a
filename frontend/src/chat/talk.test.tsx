// @vitest-environment jsdom
// Talk mode in the composer: when it shows, one spoken turn from listening to the answer read
// aloud and back to listening, the camera picture, the offered task, and switching it off while
// a turn runs; the end of an utterance; the realtime call's offer, answer and tool calls.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import { openCall, RealtimeButton, toolReply, type Channel, type Peer } from "./Realtime";
import { idleRun, type RunState } from "./run";
import { TalkToggle, UtteranceEnd, loudness, talkPrompt, type Listening } from "./Talk";
import type { Playing } from "./ReadAloud";

afterEach(cleanup);

function wrap(node: React.ReactNode, lang: LangCode = "en") {
  return render(<I18nContext.Provider value={makeI18n(lang)}>{node}</I18nContext.Provider>);
}

/** A microphone whose utterances the test ends. */
function microphone() {
  const heard: { finish: (wav: Uint8Array) => void; cancel: ReturnType<typeof vi.fn> }[] = [];
  const listen = vi.fn(async (): Promise<Listening> => {
    let finish: (wav: Uint8Array) => void = () => {};
    const done = new Promise<Uint8Array>((resolve) => (finish = resolve));
    const cancel = vi.fn();
    heard.push({ finish, cancel });
    return { done, finish: () => finish(new Uint8Array([1, 2, 3])), cancel };
  });
  return { listen, heard };
}

/** A voice whose playback the test ends. */
function voice() {
  const played: { text: string; end: () => void; stop: ReturnType<typeof vi.fn> }[] = [];
  const play = vi.fn(async (text: string): Promise<Playing> => {
    let end = () => {};
    const done = new Promise<void>((resolve) => (end = resolve));
    const stop = vi.fn(() => end());
    played.push({ text, end, stop });
    return { done, stop };
  });
  return { play, played };
}

/** A talk toggle's parts: a microphone and a voice the test drives, and the props that use them. */
function setup(transcribe: (wav: string, lang: string) => Promise<unknown>) {
  const mic = microphone();
  const speaker = voice();
  const props = {
    chat: "c1",
    onSend: vi.fn(),
    onStop: vi.fn(),
    loadProvider: () => Promise.resolve("openai"),
    listen: mic.listen,
    transcribe,
    play: speaker.play,
  };
  const show = (run: RunState, lang: LangCode) => (
    <I18nContext.Provider value={makeI18n(lang)}>
      <TalkToggle run={run} {...props} />
    </I18nContext.Provider>
  );
  return { mic, speaker, props, show };
}

const ended = (chat: string, answer: string, talkTask: string | null = null, status = "completed"): RunState => ({
  ...idleRun(),
  chat,
  run: "1-1",
  status,
  answer,
  final: true,
  talkTask,
});

describe("talk mode", () => {
  it("builds the spoken turn's prompt", () => {
    expect(talkPrompt("  open my mail \n")).toBe("[velk:talk]\n\nopen my mail");
  });

  it("stays hidden without a speech provider", async () => {
    const load = vi.fn().mockResolvedValue(null);
    wrap(<TalkToggle run={idleRun()} chat="c1" onSend={vi.fn()} onStop={vi.fn()} loadProvider={load} />);
    await waitFor(() => expect(load).toHaveBeenCalled());
    expect(screen.queryByTestId("talk-toggle")).toBeNull();
  });

  it("hears, sends the words as a spoken turn, reads the answer aloud and listens again", async () => {
    const transcribe = vi.fn().mockResolvedValue(" what is on my desktop ");
    const { mic, speaker, props, show } = setup(transcribe);
    const onSend = props.onSend;
    const view = render(show(idleRun(), "de"));
    const toggle = await screen.findByTestId("talk-toggle");
    expect(toggle.getAttribute("aria-label")).toBe("Sprechmodus");
    fireEvent.click(toggle);
    await waitFor(() => expect(screen.getByTestId("talk-state").dataset.phase).toBe("listening"));
    expect(toggle.getAttribute("aria-label")).toBe("Sprechmodus beenden");

    await act(async () => mic.heard[0].finish(new Uint8Array([82, 73, 70, 70])));
    await waitFor(() => expect(onSend).toHaveBeenCalledWith("[velk:talk]\n\nwhat is on my desktop"));
    expect(transcribe).toHaveBeenCalledWith("UklGRg==", "de");
    expect(screen.getByTestId("talk-state").dataset.phase).toBe("thinking");

    // The turn runs, then ends: its answer is read aloud, without its Markdown.
    view.rerender(show({ ...idleRun(), chat: "c1", status: "running" }, "de"));
    view.rerender(show(ended("c1", "Two **windows** are open."), "de"));
    await waitFor(() => expect(speaker.played).toHaveLength(1));
    expect(speaker.played[0].text).toBe("Two windows are open.");
    await waitFor(() => expect(screen.getByTestId("talk-state").dataset.phase).toBe("speaking"));

    // Once it has been said, the mode listens again.
    await act(async () => speaker.played[0].end());
    await waitFor(() => expect(mic.listen).toHaveBeenCalledTimes(2));
    expect(screen.getByTestId("talk-state").dataset.phase).toBe("listening");
    expect(onSend).toHaveBeenCalledTimes(1);
  });

  it("listens again when nothing was heard and stops with a clear text when transcription fails", async () => {
    const mic = microphone();
    const transcribe = vi
      .fn()
      .mockRejectedValueOnce(new Error("stt_failed: silent"))
      .mockResolvedValueOnce("   ")
      .mockRejectedValueOnce(new Error("stt_failed: quota exceeded"));
    const onSend = vi.fn();
    wrap(
      <TalkToggle run={idleRun()} chat="c1" onSend={onSend} onStop={vi.fn()} loadProvider={() => Promise.resolve("openai")} listen={mic.listen} transcribe={transcribe} />,
    );
    fireEvent.click(await screen.findByTestId("talk-toggle"));
    for (let i = 0; i < 3; i++) {
      await waitFor(() => expect(mic.heard).toHaveLength(i + 1));
      await act(async () => mic.heard[i].finish(new Uint8Array([1])));
    }
    await waitFor(() => expect(screen.getByTestId("talk-error").textContent).toBe("Talk mode stopped: stt_failed: quota exceeded"));
    expect(screen.queryByTestId("talk-state")).toBeNull();
    expect(onSend).not.toHaveBeenCalled();
  });

  it("sends the camera picture with the turn when the camera is on", async () => {
    const mic = microphone();
    const storePicture = vi.fn().mockResolvedValue(null);
    const onSend = vi.fn();
    wrap(
      <TalkToggle
        run={idleRun()}
        chat="c1"
        onSend={onSend}
        onStop={vi.fn()}
        loadProvider={() => Promise.resolve("openai")}
        listen={mic.listen}
        transcribe={() => Promise.resolve("what is this")}
        picture={() => Promise.resolve("data:image/jpeg;base64,/9j/")}
        storePicture={storePicture}
      />,
    );
    fireEvent.click(await screen.findByTestId("talk-toggle"));
    fireEvent.click(await screen.findByTestId("talk-camera"));
    await act(async () => mic.heard[0].finish(new Uint8Array([1])));
    await waitFor(() => expect(onSend).toHaveBeenCalled());
    expect(storePicture).toHaveBeenCalledWith("data:image/jpeg;base64,/9j/");
    expect(storePicture.mock.invocationCallOrder[0]).toBeLessThan(onSend.mock.invocationCallOrder[0]);
  });

  it("switched off while a turn runs, it cancels the turn and reads nothing", async () => {
    const { mic, speaker, props, show } = setup(() => Promise.resolve("write a poem"));
    const onStop = props.onStop;
    const view = render(show(idleRun(), "en"));
    const toggle = await screen.findByTestId("talk-toggle");
    fireEvent.click(toggle);
    await act(async () => mic.heard[0].finish(new Uint8Array([1])));
    await waitFor(() => expect(props.onSend).toHaveBeenCalled());
    fireEvent.click(toggle);
    expect(onStop).toHaveBeenCalledTimes(1);
    await act(async () => view.rerender(show(ended("c1", "Task cancelled.", null, "cancelled"), "en")));
    expect(speaker.play).not.toHaveBeenCalled();
    expect(mic.listen).toHaveBeenCalledTimes(1);
    expect(toggle.getAttribute("aria-pressed")).toBe("false");
  });

  it("interrupts the answer, offers the agreed task and starts it as a normal task", async () => {
    const { mic, speaker, props, show } = setup(() => Promise.resolve("build me a website"));
    const onSend = props.onSend;
    const view = render(show(idleRun(), "es"));
    fireEvent.click(await screen.findByTestId("talk-toggle"));
    await act(async () => mic.heard[0].finish(new Uint8Array([1])));
    await waitFor(() => expect(onSend).toHaveBeenCalledTimes(1));
    view.rerender(show(ended("c1", "Vale, empiezo.", "build a website for the bakery"), "es"));
    await waitFor(() => expect(speaker.played).toHaveLength(1));
    await waitFor(() => expect(screen.getByTestId("talk-interrupt").textContent).toBe("Interrumpir"));
    fireEvent.click(screen.getByTestId("talk-interrupt"));
    expect(speaker.played[0].stop).toHaveBeenCalled();
    await waitFor(() => expect(mic.listen).toHaveBeenCalledTimes(2));

    const offer = screen.getByTestId("talk-offer");
    expect(offer.textContent).toBe("Iniciar la tarea: build a website for the bakery");
    fireEvent.click(offer);
    expect(onSend).toHaveBeenLastCalledWith("build a website for the bakery");
    expect(mic.heard[1].cancel).toHaveBeenCalled();
    expect(screen.queryByTestId("talk-state")).toBeNull();
  });
});

describe("end of an utterance", () => {
  it("needs speech first, then the quiet time", () => {
    const cases: { levels: number[]; over: boolean }[] = [
      { levels: [0, 0, 0, 0, 0, 0, 0], over: false },
      { levels: [0.1, 0, 0, 0], over: false },
      { levels: [0.1, 0, 0, 0, 0, 0], over: true },
      { levels: [0.1, 0, 0, 0.2, 0, 0, 0], over: false },
    ];
    for (const c of cases) {
      const end = new UtteranceEnd(0.02, 1000);
      const results = c.levels.map((l) => end.push(l, 250));
      expect(results[results.length - 1]).toBe(c.over);
    }
    expect(loudness(new Float32Array([0.5, -0.5]))).toBeCloseTo(0.5);
    expect(loudness(new Float32Array([]))).toBe(0);
  });
});

/** A peer that records what the call did; its data channel is the test's. */
function fakePeer() {
  const sent: unknown[] = [];
  const channel: Channel = { send: (d) => sent.push(JSON.parse(d)), onmessage: null };
  const calls: string[] = [];
  const peer: Peer = {
    addTrack: () => calls.push("track"),
    createDataChannel: (label) => {
      calls.push("channel:" + label);
      return channel;
    },
    createOffer: async () => ({ sdp: "v=0 offer" }),
    setLocalDescription: async (d) => void calls.push("local:" + d.sdp),
    setRemoteDescription: async (d) => void calls.push("remote:" + d.type + ":" + d.sdp),
    close: () => calls.push("close"),
    ontrack: null,
  };
  return { peer, channel, sent, calls };
}

function fakeMic() {
  const track = { stop: vi.fn() } as unknown as MediaStreamTrack;
  return { stream: { getTracks: () => [track] } as unknown as MediaStream, track };
}

describe("realtime call", () => {
  it("trades the offer for the provider's answer and answers the model's tools", async () => {
    const { peer, channel, sent, calls } = fakePeer();
    const { stream } = fakeMic();
    const connect = vi.fn().mockResolvedValue("v=0 answer");
    const onTask = vi.fn();
    const snapshot = vi.fn().mockResolvedValue("iVBORw0K");
    const call = await openCall(
      { connect, makePeer: () => peer, microphone: async () => stream, playRemote: () => () => {}, snapshot },
      "de",
      onTask,
    );
    expect(connect).toHaveBeenCalledWith("v=0 offer", "de");
    expect(calls).toEqual(["track", "channel:oai-events", "local:v=0 offer", "remote:answer:v=0 answer"]);

    channel.onmessage?.({
      data: JSON.stringify({ type: "response.function_call_arguments.done", name: "start_task", call_id: "c7", arguments: '{"task":" tidy the desktop "}' }),
    });
    expect(onTask).toHaveBeenCalledWith("tidy the desktop");
    expect(sent).toEqual([
      { type: "conversation.item.create", item: { type: "function_call_output", call_id: "c7", output: '{"started":true}' } },
      { type: "response.create" },
    ]);
    // The desktop's picture follows the tool's answer; a failed picture is the tool's error.
    sent.length = 0;
    channel.onmessage?.({ data: JSON.stringify({ type: "response.function_call_arguments.done", name: "look_at_screen", call_id: "c8", arguments: "{}" }) });
    await vi.waitFor(() => expect(sent).toHaveLength(3));
    expect(sent).toEqual([
      { type: "conversation.item.create", item: { type: "function_call_output", call_id: "c8", output: '{"ok":true}' } },
      { type: "conversation.item.create", item: { type: "message", role: "user", content: [{ type: "input_image", image_url: "data:image/png;base64,iVBORw0K" }] } },
      { type: "response.create" },
    ]);
    sent.length = 0;
    snapshot.mockRejectedValueOnce(new Error("the desktop is not running"));
    channel.onmessage?.({ data: JSON.stringify({ type: "response.function_call_arguments.done", name: "look_at_screen", call_id: "c9", arguments: "{}" }) });
    await vi.waitFor(() => expect(sent).toHaveLength(2));
    expect(sent[0]).toEqual({
      type: "conversation.item.create",
      item: { type: "function_call_output", call_id: "c9", output: '{"error":"the desktop is not running"}' },
    });
    channel.onmessage?.({ data: "not json" });
    channel.onmessage?.({ data: JSON.stringify({ type: "response.audio.delta" }) });
    expect(sent).toHaveLength(2);
    call.hangUp();
    expect(calls[calls.length - 1]).toBe("close");
  });

  it("reads the model's tool calls", () => {
    const cases: [string, string, boolean, string | null][] = [
      ["start_task", '{"task":"write the report"}', false, "write the report"],
      ["start_task", '{"task":"  "}', true, null],
      ["start_task", "{broken", true, null],
      ["look_at_screen", "{}", true, null],
      ["delete_all", "{}", true, null],
    ];
    for (const [name, args, error, task] of cases) {
      const r = toolReply(name, args);
      expect("error" in r.output).toBe(error);
      expect(r.task).toBe(task);
    }
  });

  it("shows only with the user's own key and shows the core's refusal, releasing the microphone", async () => {
    const { peer, calls } = fakePeer();
    const { stream, track } = fakeMic();
    const deps = {
      connect: vi.fn().mockRejectedValue(new Error("OpenAI refused the key (401).")),
      makePeer: () => peer,
      microphone: async () => stream,
      playRemote: () => () => {},
    };
    const unavailable = vi.fn(() => Promise.resolve(false));
    const hidden = wrap(<RealtimeButton onTask={vi.fn()} available={unavailable} deps={deps} />);
    // Once the answer "not available" has been taken, the button stays away.
    await waitFor(() => expect(unavailable).toHaveBeenCalled());
    await act(async () => {});
    expect(screen.queryByTestId("realtime-call")).toBeNull();
    hidden.unmount();

    wrap(<RealtimeButton onTask={vi.fn()} available={() => Promise.resolve(true)} deps={deps} />, "fr");
    const button = await screen.findByTestId("realtime-call");
    expect(button.getAttribute("aria-label")).toBe("Appel en direct");
    fireEvent.click(button);
    await waitFor(() => expect(screen.getByTestId("realtime-error").textContent).toBe("L’appel a échoué : OpenAI refused the key (401)."));
    expect(calls).toContain("close");
    expect(track.stop).toHaveBeenCalled();
    expect(button.getAttribute("aria-pressed")).toBe("false");
  });
});

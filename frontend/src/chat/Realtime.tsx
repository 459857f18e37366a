// The realtime voice call: a live spoken conversation between this window and the provider's
// realtime model over WebRTC. The core only opens it (realtime_connect trades the window's SDP
// offer for the provider's answer); audio flows between the window and the provider. The model's
// two tools arrive on the data channel: start_task starts an agent task in the chat, look_at_screen
// sends a picture of the live desktop into the conversation.
import { useEffect, useRef, useState } from "react";
import { desktopSnapshotPng, realtimeAvailable, realtimeConnect } from "../api/commands";
import { useI18n, type LangCode } from "../i18n";
import { useOptionalSettings } from "../state/settings";

/** The part of a data channel the call uses. */
export interface Channel {
  send: (data: string) => void;
  onmessage: ((e: { data: unknown }) => void) | null;
}

/** The part of an RTCPeerConnection the call uses. */
export interface Peer {
  addTrack: (track: MediaStreamTrack, stream: MediaStream) => unknown;
  createDataChannel: (label: string) => Channel;
  createOffer: () => Promise<{ sdp?: string }>;
  setLocalDescription: (d: { type: "offer"; sdp: string }) => Promise<void>;
  setRemoteDescription: (d: { type: "answer"; sdp: string }) => Promise<void>;
  close: () => void;
  ontrack: ((e: { streams: readonly MediaStream[] }) => void) | null;
}

export interface CallDeps {
  connect: (offer: string, lang: string) => Promise<unknown>;
  makePeer: () => Peer;
  microphone: () => Promise<MediaStream>;
  /** Plays the provider's voice; returns the stop of the playback. */
  playRemote: (stream: MediaStream) => () => void;
  /** The live desktop as base64 PNG (absent: no picture can be sent). */
  snapshot?: () => Promise<unknown>;
}

export interface Call {
  hangUp: () => void;
}

/** What the window answers a tool call of the model with, and whether it starts a task. */
export function toolReply(name: string, args: string): { output: Record<string, unknown>; task: string | null } {
  if (name === "start_task") {
    let task = "";
    try {
      const parsed = JSON.parse(args) as unknown;
      if (parsed && typeof parsed === "object" && typeof (parsed as { task?: unknown }).task === "string")
        task = (parsed as { task: string }).task.trim();
    } catch {
      // An unreadable argument starts nothing.
    }
    return task ? { output: { started: true }, task } : { output: { error: "no task given" }, task: null };
  }
  if (name === "look_at_screen") return { output: { error: "no picture of the live desktop is available here" }, task: null };
  return { output: { error: `unknown tool ${name}` }, task: null };
}

/** Opens the call: microphone out, the provider's voice in, tool calls to `onTask`. */
export async function openCall(deps: CallDeps, lang: string, onTask: (task: string) => void): Promise<Call> {
  const mic = await deps.microphone();
  const peer = deps.makePeer();
  let stopVoice = () => {};
  const hangUp = () => {
    stopVoice();
    peer.close();
    for (const track of mic.getTracks()) track.stop();
  };
  try {
    peer.ontrack = (e) => {
      if (e.streams[0]) stopVoice = deps.playRemote(e.streams[0]);
    };
    for (const track of mic.getTracks()) peer.addTrack(track, mic);
    const events = peer.createDataChannel("oai-events");
    events.onmessage = (e) => {
      let ev: Record<string, unknown>;
      try {
        ev = JSON.parse(String(e.data)) as Record<string, unknown>;
      } catch {
        return;
      }
      if (ev.type !== "response.function_call_arguments.done" || typeof ev.name !== "string") return;
      const answer = (output: Record<string, unknown>, picture?: string) => {
        events.send(
          JSON.stringify({
            type: "conversation.item.create",
            item: { type: "function_call_output", call_id: ev.call_id, output: JSON.stringify(output) },
          }),
        );
        if (picture)
          events.send(
            JSON.stringify({
              type: "conversation.item.create",
              item: { type: "message", role: "user", content: [{ type: "input_image", image_url: `data:image/png;base64,${picture}` }] },
            }),
          );
        events.send(JSON.stringify({ type: "response.create" }));
      };
      if (ev.name === "look_at_screen" && deps.snapshot) {
        deps.snapshot().then(
          (png) => (typeof png === "string" && png ? answer({ ok: true }, png) : answer({ error: "the desktop gave no picture" })),
          (e: unknown) => answer({ error: e instanceof Error ? e.message : String(e) }),
        );
        return;
      }
      const { output, task } = toolReply(ev.name, typeof ev.arguments === "string" ? ev.arguments : "");
      if (task) onTask(task);
      answer(output);
    };
    const offer = await peer.createOffer();
    if (!offer.sdp) throw new Error("no offer");
    await peer.setLocalDescription({ type: "offer", sdp: offer.sdp });
    const answer = await deps.connect(offer.sdp, lang);
    if (typeof answer !== "string" || !answer.trim()) throw new Error("no answer");
    await peer.setRemoteDescription({ type: "answer", sdp: answer });
  } catch (e) {
    hangUp();
    throw e;
  }
  return { hangUp };
}

const browserDeps: CallDeps = {
  connect: (offer, lang) => realtimeConnect({ offer, lang }),
  snapshot: () => desktopSnapshotPng(),
  makePeer: () => new RTCPeerConnection() as unknown as Peer,
  microphone: () => navigator.mediaDevices.getUserMedia({ audio: true }),
  playRemote: (stream) => {
    const audio = new Audio();
    audio.autoplay = true;
    audio.srcObject = stream;
    return () => {
      audio.pause();
      audio.srcObject = null;
    };
  },
};

const TEXTS: Record<LangCode, { start: string; end: string; connecting: string; live: string; failed: (d: string) => string }> = {
  en: { start: "Live call", end: "End call", connecting: "Connecting…", live: "On the call", failed: (d) => `The call failed: ${d}` },
  de: { start: "Live-Gespräch", end: "Gespräch beenden", connecting: "Verbinde…", live: "Im Gespräch", failed: (d) => `Das Gespräch ist fehlgeschlagen: ${d}` },
  es: { start: "Llamada en vivo", end: "Colgar", connecting: "Conectando…", live: "En llamada", failed: (d) => `La llamada falló: ${d}` },
  fr: { start: "Appel en direct", end: "Raccrocher", connecting: "Connexion…", live: "En communication", failed: (d) => `L’appel a échoué : ${d}` },
  it: { start: "Chiamata dal vivo", end: "Riaggancia", connecting: "Connessione…", live: "In chiamata", failed: (d) => `La chiamata non è riuscita: ${d}` },
  zh: { start: "实时通话", end: "结束通话", connecting: "正在连接…", live: "通话中", failed: (d) => `通话失败：${d}` },
};

export function RealtimeButton({
  onTask,
  available = realtimeAvailable,
  deps = browserDeps,
}: {
  onTask: (task: string) => void;
  available?: () => Promise<unknown>;
  deps?: CallDeps;
}) {
  const { lang } = useI18n();
  const texts = TEXTS[lang] ?? TEXTS.en;
  const [shown, setShown] = useState(false);
  const [phase, setPhase] = useState<"idle" | "connecting" | "live">("idle");
  const [error, setError] = useState("");
  const call = useRef<Call | null>(null);
  const task = useRef(onTask);
  task.current = onTask;
  // `realtime_voice`: the window offers the live call only while the setting is on (a call under
  // way runs to its end).
  const wanted = useOptionalSettings()?.current?.realtime_voice !== false;

  useEffect(() => {
    let live = true;
    available()
      .then((v) => live && setShown(v === true))
      .catch(() => live && setShown(false));
    return () => {
      live = false;
      call.current?.hangUp();
      call.current = null;
    };
  }, [available]);

  if (!shown || (!wanted && phase === "idle")) return null;

  const click = async () => {
    setError("");
    if (phase === "live") {
      call.current?.hangUp();
      call.current = null;
      setPhase("idle");
      return;
    }
    if (phase !== "idle") return;
    setPhase("connecting");
    try {
      call.current = await openCall(deps, lang, (t) => task.current(t));
      setPhase("live");
    } catch (e) {
      setPhase("idle");
      setError(texts.failed(e instanceof Error ? e.message : String(e)));
    }
  };

  const label = phase === "live" ? texts.end : phase === "connecting" ? texts.connecting : texts.start;
  return (
    <>
      <button
        type="button"
        className={"send-btn realtime" + (phase === "live" ? " talking" : "")}
        onClick={() => void click()}
        disabled={phase === "connecting"}
        title={label}
        aria-label={label}
        aria-pressed={phase === "live"}
        data-testid="realtime-call"
      >
        {phase === "live" ? "☎■" : "☎"}
      </button>
      {phase === "live" && (
        <span className="talk-state" role="status" data-testid="realtime-state">
          {texts.live}
        </span>
      )}
      {error && (
        <span className="dictate-error" role="status" data-testid="realtime-error">
          {error}
        </span>
      )}
    </>
  );
}

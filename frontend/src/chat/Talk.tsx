// Talk mode in the composer: a conversation by voice. While it is on, the window listens, turns
// what the user said into text (transcribe_audio), starts a spoken turn of the agent ("[velk:talk]"
// before the words), reads the answer aloud and listens again. The mode's second button ends an
// utterance early or interrupts the answer; switching off stops listening, playing and a turn that
// still runs. A task the answer offers ("START:") can be started with one click.
// With the camera on, each turn carries a picture of it (set_talk_image).
import { useEffect, useRef, useState } from "react";
import { setTalkImage, speakLocal, speakServer, speechProvider, transcribeAudio } from "../api/commands";
import { useI18n, type LangCode } from "../i18n";
import { StopIcon, TalkIcon } from "../components/icons";
import { encodeWav, toBase64, useSpeechProvider } from "./Dictate";
import { playSpoken, speakable, type Playing } from "./ReadAloud";
import { isEnd, type RunState } from "./run";

/** The prompt of one spoken turn. */
export function talkPrompt(words: string): string {
  return "[velk:talk]\n\n" + words.trim();
}

/** One utterance being heard: `done` gives its WAV file once the user stopped speaking. */
export interface Listening {
  done: Promise<Uint8Array>;
  /** Ends the utterance now (the user pressed the button). */
  finish: () => void;
  /** Drops it and releases the microphone; `done` then never matters. */
  cancel: () => void;
}

/** The loudness of a chunk of samples (root mean square). */
export function loudness(samples: Float32Array): number {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return samples.length ? Math.sqrt(sum / samples.length) : 0;
}

/** Decides the end of an utterance: speech was heard and then `quietMs` of quiet followed. */
export class UtteranceEnd {
  private heard = false;
  private quiet = 0;
  constructor(
    private readonly threshold = 0.02,
    private readonly quietMs = 1200,
  ) {}
  /** Feeds one chunk of `ms` milliseconds; true when the utterance is over. */
  push(level: number, ms: number): boolean {
    if (level >= this.threshold) {
      this.heard = true;
      this.quiet = 0;
      return false;
    }
    if (!this.heard) return false;
    this.quiet += ms;
    return this.quiet >= this.quietMs;
  }
}

/** Records the microphone until the user has spoken and fallen quiet. */
export async function listenMicrophone(): Promise<Listening> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const processor = context.createScriptProcessor(4096, 1, 1);
  const chunks: Float32Array[] = [];
  const end = new UtteranceEnd();
  let settle: (wav: Uint8Array) => void = () => {};
  const done = new Promise<Uint8Array>((resolve) => (settle = resolve));
  let over = false;
  const release = async () => {
    if (over) return false;
    over = true;
    processor.disconnect();
    source.disconnect();
    for (const track of stream.getTracks()) track.stop();
    await context.close();
    return true;
  };
  const finish = () => {
    const rate = context.sampleRate;
    void release().then((first) => first && settle(encodeWav(chunks, rate)));
  };
  processor.onaudioprocess = (e) => {
    const samples = new Float32Array(e.inputBuffer.getChannelData(0));
    chunks.push(samples);
    if (end.push(loudness(samples), (samples.length / context.sampleRate) * 1000)) finish();
  };
  source.connect(processor);
  processor.connect(context.destination);
  return { done, finish, cancel: () => void release() };
}

/** One still picture of the user's camera as base64 JPEG; null when there is no camera. */
export async function cameraPicture(): Promise<string | null> {
  let stream: MediaStream | null = null;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ video: true });
    const video = document.createElement("video");
    video.muted = true;
    video.srcObject = stream;
    await video.play();
    const canvas = document.createElement("canvas");
    canvas.width = Math.min(video.videoWidth || 640, 1024);
    canvas.height = Math.round(((video.videoHeight || 480) * canvas.width) / (video.videoWidth || 640));
    canvas.getContext("2d")?.drawImage(video, 0, 0, canvas.width, canvas.height);
    const url = canvas.toDataURL("image/jpeg", 0.8);
    return url.startsWith("data:image/") ? url : null;
  } catch {
    return null;
  } finally {
    for (const track of stream?.getTracks() ?? []) track.stop();
  }
}

interface Texts {
  start: string;
  stop: string;
  listening: string;
  hearing: string;
  thinking: string;
  speaking: string;
  sendNow: string;
  interrupt: string;
  camera: string;
  startTask: string;
  noMic: string;
  failed: (detail: string) => string;
}

const TEXTS: Record<LangCode, Texts> = {
  en: {
    start: "Talk mode",
    stop: "End talk mode",
    listening: "Listening…",
    hearing: "Understanding…",
    thinking: "Thinking…",
    speaking: "Speaking…",
    sendNow: "Done speaking",
    interrupt: "Interrupt",
    camera: "Show my camera",
    startTask: "Start the task",
    noMic: "The microphone is not available.",
    failed: (d) => `Talk mode stopped: ${d}`,
  },
  de: {
    start: "Sprechmodus",
    stop: "Sprechmodus beenden",
    listening: "Ich höre zu…",
    hearing: "Wird verstanden…",
    thinking: "Denke nach…",
    speaking: "Spreche…",
    sendNow: "Fertig gesprochen",
    interrupt: "Unterbrechen",
    camera: "Meine Kamera zeigen",
    startTask: "Aufgabe starten",
    noMic: "Das Mikrofon ist nicht verfügbar.",
    failed: (d) => `Sprechmodus beendet: ${d}`,
  },
  es: {
    start: "Modo conversación",
    stop: "Terminar el modo conversación",
    listening: "Escuchando…",
    hearing: "Entendiendo…",
    thinking: "Pensando…",
    speaking: "Hablando…",
    sendNow: "He terminado",
    interrupt: "Interrumpir",
    camera: "Mostrar mi cámara",
    startTask: "Iniciar la tarea",
    noMic: "El micrófono no está disponible.",
    failed: (d) => `El modo conversación se detuvo: ${d}`,
  },
  fr: {
    start: "Mode conversation",
    stop: "Quitter le mode conversation",
    listening: "J’écoute…",
    hearing: "Compréhension…",
    thinking: "Réflexion…",
    speaking: "Je parle…",
    sendNow: "J’ai fini de parler",
    interrupt: "Interrompre",
    camera: "Montrer ma caméra",
    startTask: "Lancer la tâche",
    noMic: "Le microphone n’est pas disponible.",
    failed: (d) => `Le mode conversation s’est arrêté : ${d}`,
  },
  it: {
    start: "Modalità conversazione",
    stop: "Termina la modalità conversazione",
    listening: "Ascolto…",
    hearing: "Comprensione…",
    thinking: "Sto pensando…",
    speaking: "Sto parlando…",
    sendNow: "Ho finito di parlare",
    interrupt: "Interrompi",
    camera: "Mostra la mia fotocamera",
    startTask: "Avvia l’attività",
    noMic: "Il microfono non è disponibile.",
    failed: (d) => `La modalità conversazione si è fermata: ${d}`,
  },
  zh: {
    start: "对话模式",
    stop: "结束对话模式",
    listening: "正在聆听…",
    hearing: "正在理解…",
    thinking: "正在思考…",
    speaking: "正在说话…",
    sendNow: "我说完了",
    interrupt: "打断",
    camera: "显示我的摄像头",
    startTask: "开始任务",
    noMic: "麦克风不可用。",
    failed: (d) => `对话模式已停止：${d}`,
  },
};

type Phase = "off" | "listening" | "hearing" | "thinking" | "speaking";

export function TalkToggle({
  run,
  chat,
  onSend,
  onStop,
  loadProvider = speechProvider,
  listen = listenMicrophone,
  transcribe = (wav, lang) => transcribeAudio({ wav, lang }),
  play = (text, lang) => playSpoken(text, lang, (t, l) => speakServer({ text: t, lang: l }), (t, l) => speakLocal({ text: t, lang: l })),
  picture = cameraPicture,
  storePicture = (image) => setTalkImage({ image }),
}: {
  run: RunState;
  /** The chat the composer belongs to (null for a new one). */
  chat: string | null;
  onSend: (prompt: string) => void;
  onStop: () => void;
  loadProvider?: () => Promise<unknown>;
  listen?: () => Promise<Listening>;
  transcribe?: (wav: string, lang: string) => Promise<unknown>;
  play?: (text: string, lang: LangCode) => Promise<Playing>;
  picture?: () => Promise<string | null>;
  storePicture?: (image: string) => Promise<unknown>;
}) {
  const { lang } = useI18n();
  const texts = TEXTS[lang] ?? TEXTS.en;
  const provider = useSpeechProvider(loadProvider);
  const [phase, setPhase] = useState<Phase>("off");
  const [camera, setCamera] = useState(false);
  // The listening loop outlives renders: it reads the camera switch as it is now.
  const cameraOn = useRef(false);
  cameraOn.current = camera;
  const [error, setError] = useState("");
  const [offer, setOffer] = useState<string | null>(null);
  const listening = useRef<Listening | null>(null);
  const playing = useRef<Playing | null>(null);
  const on = useRef(false);
  // The run of the turn this mode started; its end is the answer to read aloud.
  const turn = useRef<{ chat: string | null; run: string } | null>(null);

  const stopAll = () => {
    on.current = false;
    listening.current?.cancel();
    listening.current = null;
    playing.current?.stop();
    playing.current = null;
  };
  useEffect(() => () => stopAll(), []);

  const fail = (detail: string) => {
    stopAll();
    setPhase("off");
    setError(texts.failed(detail));
  };

  const hear = async () => {
    if (!on.current) return;
    setPhase("listening");
    let wav: Uint8Array;
    try {
      const l = await listen();
      if (!on.current) return l.cancel();
      listening.current = l;
      wav = await l.done;
    } catch {
      stopAll();
      setPhase("off");
      setError(texts.noMic);
      return;
    }
    listening.current = null;
    if (!on.current) return;
    setPhase("hearing");
    let words = "";
    try {
      const text = await transcribe(toBase64(wav), lang);
      words = typeof text === "string" ? text.trim() : "";
    } catch (e) {
      const code = e instanceof Error ? e.message : String(e);
      // Nothing heard is no failure: listen again.
      if (code !== "stt_failed: silent") return fail(code);
    }
    if (!on.current) return;
    if (!words) return void hear();
    if (cameraOn.current) {
      const image = await picture();
      if (image) await storePicture(image).catch(() => undefined);
    }
    if (!on.current) return;
    turn.current = { chat, run: "" };
    setOffer(null);
    setPhase("thinking");
    onSend(talkPrompt(words));
  };

  // The turn ended: read its answer aloud, then listen again.
  useEffect(() => {
    const t = turn.current;
    if (!on.current || !t || phase !== "thinking") return;
    if (!isEnd(run.status) || (t.chat && run.chat !== t.chat)) return;
    turn.current = null;
    if (run.talkTask) setOffer(run.talkTask);
    const spoken = speakable(run.answer);
    if (!spoken || run.status === "cancelled") return void hear();
    setPhase("speaking");
    void play(spoken, lang).then(async (p) => {
      playing.current = p;
      if (!on.current) return p.stop();
      await p.done;
      if (playing.current === p) playing.current = null;
      if (on.current) void hear();
    });
    // Only a change of the run or of the phase can end a turn.
  }, [run.status, run.run, phase]);

  if (!provider) return null;

  const toggle = () => {
    setError("");
    if (on.current) {
      const wasThinking = phase === "thinking";
      stopAll();
      turn.current = null;
      setPhase("off");
      if (wasThinking) onStop();
      return;
    }
    on.current = true;
    void hear();
  };

  const interrupt = () => {
    if (phase === "listening") return listening.current?.finish();
    if (phase === "speaking") {
      const p = playing.current;
      playing.current = null;
      p?.stop();
    }
  };

  const status =
    phase === "listening" ? texts.listening : phase === "hearing" ? texts.hearing : phase === "thinking" ? texts.thinking : texts.speaking;
  const label = phase === "off" ? texts.start : texts.stop;
  return (
    <>
      <button
        type="button"
        className={"send-btn talk" + (phase !== "off" ? " talking" : "")}
        onClick={toggle}
        title={label}
        aria-label={label}
        aria-pressed={phase !== "off"}
        data-testid="talk-toggle"
      >
        {phase === "off" ? <TalkIcon size={17} /> : <StopIcon size={16} />}
      </button>
      {phase !== "off" && (
        <span className="talk-state" role="status" data-testid="talk-state" data-phase={phase}>
          {status}
          {(phase === "listening" || phase === "speaking") && (
            <button type="button" className="btn btn-small" onClick={interrupt} data-testid="talk-interrupt">
              {phase === "listening" ? texts.sendNow : texts.interrupt}
            </button>
          )}
          <label className="talk-camera">
            <input type="checkbox" checked={camera} onChange={(e) => setCamera(e.target.checked)} data-testid="talk-camera" />
            {texts.camera}
          </label>
        </span>
      )}
      {offer && (
        <button
          type="button"
          className="btn btn-small talk-offer"
          onClick={() => {
            // The task runs as a normal one; the conversation ends here.
            setOffer(null);
            stopAll();
            turn.current = null;
            setPhase("off");
            onSend(offer);
          }}
          title={offer}
          data-testid="talk-offer"
        >
          {texts.startTask}: {offer.length > 60 ? offer.slice(0, 59) + "…" : offer}
        </button>
      )}
      {error && (
        <span className="dictate-error" role="status" data-testid="talk-error">
          {error}
        </span>
      )}
    </>
  );
}

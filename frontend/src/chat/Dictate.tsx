// The composer's dictation button: records the microphone, hands the recording to the core as a
// WAV file (transcribe_audio) and puts the transcript into the composer. It shows only while a
// speech provider serves the user (speech_provider).
import { useEffect, useRef, useState } from "react";
import { speechProvider, startDictation, transcribeAudio } from "../api/commands";
import { MicIcon } from "../components/icons";
import { useI18n, type LangCode } from "../i18n";

/** 16-bit little-endian mono PCM in a RIFF/WAVE file. */
export function encodeWav(chunks: Float32Array[], sampleRate: number): Uint8Array {
  const samples = chunks.reduce((n, c) => n + c.length, 0);
  const bytes = new Uint8Array(44 + samples * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) view.setUint8(at + i, s.charCodeAt(i));
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  let at = 44;
  for (const chunk of chunks) {
    for (const s of chunk) {
      const clamped = Math.max(-1, Math.min(1, s));
      view.setInt16(at, clamped < 0 ? clamped * 0x8000 : clamped * 0x7fff, true);
      at += 2;
    }
  }
  return bytes;
}

export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export interface Recording {
  /** Ends the recording and releases the microphone; the WAV file. */
  stop: () => Promise<Uint8Array>;
}

/** Records the default microphone as raw samples until stopped. */
export async function recordMicrophone(): Promise<Recording> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const processor = context.createScriptProcessor(4096, 1, 1);
  const chunks: Float32Array[] = [];
  processor.onaudioprocess = (e) => chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
  source.connect(processor);
  processor.connect(context.destination);
  return {
    stop: async () => {
      processor.disconnect();
      source.disconnect();
      for (const track of stream.getTracks()) track.stop();
      const rate = context.sampleRate;
      await context.close();
      return encodeWav(chunks, rate);
    },
  };
}

interface Texts {
  start: string;
  stop: string;
  working: string;
  noKey: string;
  silent: string;
  failed: (detail: string) => string;
  noMic: string;
}

const TEXTS: Record<LangCode, Texts> = {
  en: {
    start: "Dictate",
    stop: "Stop dictation",
    working: "Transcribing…",
    noKey: "Dictation needs a Gemini, OpenAI or Mistral key (Settings).",
    silent: "Nothing was heard.",
    failed: (d) => `Dictation failed: ${d}`,
    noMic: "The microphone is not available.",
  },
  de: {
    start: "Diktieren",
    stop: "Diktat beenden",
    working: "Wird umgewandelt…",
    noKey: "Zum Diktieren braucht es einen Gemini-, OpenAI- oder Mistral-Schlüssel (Einstellungen).",
    silent: "Es war nichts zu hören.",
    failed: (d) => `Diktat fehlgeschlagen: ${d}`,
    noMic: "Das Mikrofon ist nicht verfügbar.",
  },
  es: {
    start: "Dictar",
    stop: "Detener el dictado",
    working: "Transcribiendo…",
    noKey: "El dictado necesita una clave de Gemini, OpenAI o Mistral (Ajustes).",
    silent: "No se oyó nada.",
    failed: (d) => `El dictado falló: ${d}`,
    noMic: "El micrófono no está disponible.",
  },
  fr: {
    start: "Dicter",
    stop: "Arrêter la dictée",
    working: "Transcription…",
    noKey: "La dictée demande une clé Gemini, OpenAI ou Mistral (Paramètres).",
    silent: "Rien n’a été entendu.",
    failed: (d) => `La dictée a échoué : ${d}`,
    noMic: "Le microphone n’est pas disponible.",
  },
  it: {
    start: "Detta",
    stop: "Ferma la dettatura",
    working: "Trascrizione…",
    noKey: "La dettatura richiede una chiave Gemini, OpenAI o Mistral (Impostazioni).",
    silent: "Non si è sentito nulla.",
    failed: (d) => `Dettatura non riuscita: ${d}`,
    noMic: "Il microfono non è disponibile.",
  },
  zh: {
    start: "语音输入",
    stop: "停止语音输入",
    working: "正在转写…",
    noKey: "语音输入需要 Gemini、OpenAI 或 Mistral 密钥（设置）。",
    silent: "没有听到任何声音。",
    failed: (d) => `语音输入失败：${d}`,
    noMic: "麦克风不可用。",
  },
};

/** The window's text for a failure of transcribe_audio. */
export function dictationError(texts: Texts, code: string): string {
  if (code === "stt_no_key") return texts.noKey;
  if (code === "stt_failed: silent") return texts.silent;
  return texts.failed(code.startsWith("stt_failed: ") ? code.slice("stt_failed: ".length) : code);
}

type Phase = "idle" | "recording" | "working";

/** The speech provider that serves the user (speech_provider), null while none does. */
export function useSpeechProvider(load: () => Promise<unknown>): string | null {
  return useSpeechAnswer(load) ?? null;
}

/** The same, undefined until the core has answered. */
function useSpeechAnswer(load: () => Promise<unknown>): string | null | undefined {
  const [provider, setProvider] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    load()
      .then((p) => live && setProvider(typeof p === "string" && p ? p : null))
      .catch(() => live && setProvider(null));
    return () => {
      live = false;
    };
  }, [load]);
  return provider;
}

/** Without a speech provider of VELK's own: the system's dictation, where the system has one
 *  (it types into the focused composer). Where it has none the core says so, and the button
 *  goes, leaving the reason. */
function SystemDictate({ start, texts, lang }: { start: () => Promise<unknown>; texts: Texts; lang: LangCode }) {
  const [failure, setFailure] = useState("");
  const label = SYSTEM_LABEL[lang] ?? SYSTEM_LABEL.en;
  if (failure)
    return (
      <span className="dictate-error" role="status" data-testid="dictate-error">
        {failure}
      </span>
    );
  return (
    <button
      type="button"
      className="send-btn dictate"
      title={label}
      aria-label={label}
      onClick={() =>
        void start().catch((e: unknown) => {
          const code = e instanceof Error ? e.message : String(e);
          setFailure(code === "dictation_unsupported" ? texts.noKey : texts.failed(code));
        })
      }
      data-testid="system-dictate"
    >
      <MicIcon size={16} />
    </button>
  );
}

const SYSTEM_LABEL: Record<LangCode, string> = {
  en: "Dictate with the system",
  de: "Mit dem System diktieren",
  es: "Dictar con el sistema",
  fr: "Dicter avec le système",
  it: "Detta con il sistema",
  zh: "用系统语音输入",
};

export function DictateButton({
  onText,
  loadProvider = speechProvider,
  transcribe = (wav, lang) => transcribeAudio({ wav, lang }),
  record = recordMicrophone,
  startSystem = startDictation,
}: {
  onText: (text: string) => void;
  loadProvider?: () => Promise<unknown>;
  transcribe?: (wav: string, lang: string) => Promise<unknown>;
  record?: () => Promise<Recording>;
  startSystem?: () => Promise<unknown>;
}) {
  const { lang } = useI18n();
  const texts = TEXTS[lang] ?? TEXTS.en;
  const provider = useSpeechAnswer(loadProvider);
  const [phase, setPhase] = useState<Phase>("idle");
  const [error, setError] = useState("");
  const recording = useRef<Recording | null>(null);

  if (provider === undefined) return null;
  if (provider === null) return <SystemDictate start={startSystem} texts={texts} lang={lang} />;

  const click = async () => {
    setError("");
    if (phase === "idle") {
      try {
        recording.current = await record();
        setPhase("recording");
      } catch {
        setError(texts.noMic);
      }
      return;
    }
    if (phase !== "recording" || !recording.current) return;
    setPhase("working");
    try {
      const wav = await recording.current.stop();
      recording.current = null;
      const text = await transcribe(toBase64(wav), lang);
      if (typeof text === "string" && text.trim()) onText(text.trim());
      else setError(texts.silent);
    } catch (e) {
      setError(dictationError(texts, e instanceof Error ? e.message : String(e)));
    } finally {
      setPhase("idle");
    }
  };

  const label = phase === "recording" ? texts.stop : phase === "working" ? texts.working : texts.start;
  return (
    <>
      <button
        type="button"
        className={"send-btn dictate" + (phase === "recording" ? " recording" : "")}
        onClick={() => void click()}
        disabled={phase === "working"}
        title={label}
        aria-label={label}
        aria-pressed={phase === "recording"}
        data-testid="dictate"
      >
        {phase === "recording" ? "■" : <MicIcon size={16} />}
      </button>
      {error && (
        <span className="dictate-error" role="status" data-testid="dictate-error">
          {error}
        </span>
      )}
    </>
  );
}

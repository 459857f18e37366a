// Reads an answer aloud: the cloud voice of the hosted plan first (speak_server), then the local
// voice in the sandbox (speak_local), and the system's own speech when neither has audio.
import { useEffect, useRef, useState } from "react";
import { speakLocal, speakServer } from "../api/commands";
import { localeOf, useI18n, type LangCode } from "../i18n";
import { SpeakerIcon } from "../components/icons";
import { base64Bytes } from "./Media";

export type Voice = "server" | "local" | "system";

/** The audio type of a spoken answer, from its first bytes. */
export function audioType(bytes: Uint8Array): string {
  const text = (from: number, n: number) => String.fromCharCode(...bytes.subarray(from, from + n));
  if (text(0, 4) === "RIFF" && text(8, 4) === "WAVE") return "audio/wav";
  if (text(0, 4) === "OggS") return "audio/ogg";
  if (text(0, 4) === "fLaC") return "audio/flac";
  return "audio/mpeg";
}

/** Spoken text without the markup of the answer's Markdown. */
export function speakable(markdown: string): string {
  return markdown
    .replace(/```[\s\S]*?```/g, " ")
    .replace(/`([^`]*)`/g, "$1")
    .replace(/!\[[^\]]*\]\([^)]*\)/g, " ")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^[#>\-*+\s]+/gm, "")
    .replace(/[*_~]+/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

type Speak = (text: string, lang: string) => Promise<unknown>;

/** The first voice with audio: its name and the audio as base64 (none for the system's voice), and
 * why the local voice could not speak when it said so (it cannot be installed, say). */
export async function findVoice(
  text: string,
  lang: string,
  server: Speak,
  local: Speak,
): Promise<{ voice: Voice; audio: string; localProblem?: string }> {
  let localProblem: string | undefined;
  for (const [voice, speak] of [
    ["server", server],
    ["local", local],
  ] as const) {
    try {
      const audio = await speak(text, lang);
      if (typeof audio === "string" && audio.trim()) return { voice, audio: audio.trim() };
    } catch (err) {
      // The next voice serves; the local voice's reason is kept for whoever shows it.
      if (voice === "local" && err instanceof Error && err.message) localProblem = err.message;
    }
  }
  return { voice: "system", audio: "", localProblem };
}

/** Speech that is playing: ends by itself (`done`) or when stopped. */
export interface Playing {
  done: Promise<void>;
  stop: () => void;
}

/** Says the text with the first voice that has audio, else with the system's own speech. */
export async function playSpoken(spoken: string, lang: LangCode, server: Speak, local: Speak): Promise<Playing> {
  const { audio } = await findVoice(spoken, lang, server, local);
  if (audio) {
    const bytes = base64Bytes(audio);
    const url = URL.createObjectURL(new Blob([bytes], { type: audioType(bytes) }));
    const player = new Audio(url);
    let finish = () => {};
    const done = new Promise<void>((resolve) => (finish = resolve));
    const end = () => {
      player.pause();
      URL.revokeObjectURL(url);
      finish();
    };
    player.onended = end;
    player.onerror = end;
    player.play().catch(end);
    return { done, stop: end };
  }
  if (typeof window.speechSynthesis === "undefined") return { done: Promise.resolve(), stop: () => {} };
  const utterance = new SpeechSynthesisUtterance(spoken);
  utterance.lang = localeOf(lang);
  let finish = () => {};
  const done = new Promise<void>((resolve) => (finish = resolve));
  utterance.onend = () => finish();
  utterance.onerror = () => finish();
  window.speechSynthesis.speak(utterance);
  return {
    done,
    stop: () => {
      window.speechSynthesis.cancel();
      finish();
    },
  };
}

const TEXTS: Record<LangCode, { read: string; stop: string; working: string }> = {
  en: { read: "Read aloud", stop: "Stop reading", working: "Preparing the voice…" },
  de: { read: "Vorlesen", stop: "Vorlesen beenden", working: "Stimme wird vorbereitet…" },
  es: { read: "Leer en voz alta", stop: "Dejar de leer", working: "Preparando la voz…" },
  fr: { read: "Lire à voix haute", stop: "Arrêter la lecture", working: "Préparation de la voix…" },
  it: { read: "Leggi ad alta voce", stop: "Interrompi la lettura", working: "Preparazione della voce…" },
  zh: { read: "朗读", stop: "停止朗读", working: "正在准备语音…" },
};

export function ReadAloudButton({
  text,
  server = (t, l) => speakServer({ text: t, lang: l }),
  local = (t, l) => speakLocal({ text: t, lang: l }),
}: {
  text: string;
  server?: Speak;
  local?: Speak;
}) {
  const { lang } = useI18n();
  const texts = TEXTS[lang] ?? TEXTS.en;
  const [phase, setPhase] = useState<"idle" | "working" | "playing">("idle");
  const stopRef = useRef<(() => void) | null>(null);
  useEffect(() => () => stopRef.current?.(), []);

  const start = async () => {
    const spoken = speakable(text);
    if (!spoken) return;
    setPhase("working");
    const playing = await playSpoken(spoken, lang, server, local);
    stopRef.current = playing.stop;
    setPhase("playing");
    await playing.done;
    stopRef.current = null;
    setPhase("idle");
  };

  const label = phase === "playing" ? texts.stop : phase === "working" ? texts.working : texts.read;
  return (
    <button
      type="button"
      className="btn btn-small read-aloud"
      onClick={() => (phase === "playing" ? stopRef.current?.() : void start())}
      disabled={phase === "working"}
      title={label}
      aria-label={label}
      aria-pressed={phase === "playing"}
      data-testid="read-aloud"
    >
      {phase === "playing" ? "■" : <SpeakerIcon size={14} />} {label}
    </button>
  );
}

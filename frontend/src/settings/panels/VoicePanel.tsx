// Voice and media in the settings: who transcribes dictation (the first stored key of Gemini,
// OpenAI and Mistral, else the hosted plan), which voice reads answers aloud (a trial), the
// realtime voice switch, what the computer says about the microphone, and where pictures and
// videos come from.
import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import { Toggle } from "../../components/MenuSelect";
import { useI18n, type LangCode } from "../../i18n";
import { useSettings } from "../../state/settings";
import { findVoice, type Voice } from "../../chat/ReadAloud";
import { Section, useSave } from "../parts";

interface Texts {
  title: string;
  dictation: string;
  provider: Record<string, string>;
  noProvider: string;
  voice: string;
  voiceHint: string;
  tryVoice: string;
  trial: string;
  voices: Record<Voice, string>;
  realtime: string;
  realtimeHint: string;
  mic: string;
  micValues: Record<string, string>;
  micParts: { device: string; user: string; app: string; desktop_apps: string };
  micUnsupported: string;
  micWhere: string;
  media: string;
  mediaHint: string;
}

const PROVIDERS = { gemini: "Google Gemini", openai: "OpenAI", mistral: "Mistral", velk: "VELK AI Pro" };

const TEXTS: Record<LangCode, Texts> = {
  en: {
    title: "Voice and media",
    dictation: "Dictation",
    provider: PROVIDERS,
    noProvider: "Off: store a Gemini, OpenAI or Mistral key under AI to dictate.",
    voice: "Reading answers aloud",
    voiceHint: "VELK AI Pro's voice first, then the local voice in the sandbox (installed on first use), then the computer's own voice.",
    tryVoice: "Try the voice",
    trial: "This is how VELK reads your answers.",
    voices: { server: "VELK AI Pro's voice", local: "The local voice in the sandbox", system: "The computer's own voice" },
    realtime: "Realtime voice",
    realtimeHint: "Allow spoken conversations in real time.",
    mic: "Microphone",
    micValues: { allow: "allowed", deny: "blocked", unknown: "unknown" },
    micParts: { device: "Device", user: "This user", app: "VELK", desktop_apps: "Desktop programs" },
    micUnsupported: "This computer cannot tell.",
    micWhere: "Device: a microphone the sound server knows · This user: the default microphone is not muted · VELK: the desktop portal's stored answer.",
    media: "Pictures and videos",
    mediaHint: "Made with your Higgsfield key (AI → keys) or through VELK AI Pro; they land in ~/workspace/media and show in the chat.",
  },
  de: {
    title: "Sprache und Medien",
    dictation: "Diktieren",
    provider: PROVIDERS,
    noProvider: "Aus: Hinterlege unter KI einen Gemini-, OpenAI- oder Mistral-Schlüssel, um zu diktieren.",
    voice: "Antworten vorlesen",
    voiceHint: "Zuerst die Stimme von VELK AI Pro, dann die eigene Stimme in der Sandbox (beim ersten Mal eingerichtet), sonst die Stimme des Computers.",
    tryVoice: "Stimme testen",
    trial: "So liest VELK deine Antworten vor.",
    voices: { server: "Stimme von VELK AI Pro", local: "Eigene Stimme in der Sandbox", system: "Stimme des Computers" },
    realtime: "Echtzeit-Stimme",
    realtimeHint: "Gespräche in Echtzeit erlauben.",
    mic: "Mikrofon",
    micValues: { allow: "erlaubt", deny: "gesperrt", unknown: "unbekannt" },
    micParts: { device: "Gerät", user: "Dieser Benutzer", app: "VELK", desktop_apps: "Desktop-Programme" },
    micUnsupported: "Dieser Computer kann das nicht sagen.",
    micWhere: "Gerät: ein Mikrofon, das der Sound-Server kennt · Dieser Benutzer: das Standardmikrofon ist nicht stummgeschaltet · VELK: die gespeicherte Antwort des Desktop-Portals.",
    media: "Bilder und Videos",
    mediaHint: "Erzeugt mit deinem Higgsfield-Schlüssel (KI → Schlüssel) oder über VELK AI Pro; sie landen in ~/workspace/media und erscheinen im Chat.",
  },
  es: {
    title: "Voz y medios",
    dictation: "Dictado",
    provider: PROVIDERS,
    noProvider: "Desactivado: guarda una clave de Gemini, OpenAI o Mistral en IA para dictar.",
    voice: "Leer las respuestas en voz alta",
    voiceHint: "Primero la voz de VELK AI Pro, luego la voz local en la sandbox (se instala al primer uso) y si no, la voz del ordenador.",
    tryVoice: "Probar la voz",
    trial: "Así lee VELK tus respuestas.",
    voices: { server: "Voz de VELK AI Pro", local: "Voz local en la sandbox", system: "Voz del ordenador" },
    realtime: "Voz en tiempo real",
    realtimeHint: "Permitir conversaciones habladas en tiempo real.",
    mic: "Micrófono",
    micValues: { allow: "permitido", deny: "bloqueado", unknown: "desconocido" },
    micParts: { device: "Dispositivo", user: "Este usuario", app: "VELK", desktop_apps: "Programas de escritorio" },
    micUnsupported: "Este ordenador no puede saberlo.",
    micWhere: "Dispositivo: un micrófono que conoce el servidor de sonido · Este usuario: el micrófono predeterminado no está silenciado · VELK: la respuesta guardada del portal del escritorio.",
    media: "Imágenes y vídeos",
    mediaHint: "Creados con tu clave de Higgsfield (IA → claves) o con VELK AI Pro; se guardan en ~/workspace/media y aparecen en el chat.",
  },
  fr: {
    title: "Voix et médias",
    dictation: "Dictée",
    provider: PROVIDERS,
    noProvider: "Désactivée : enregistrez une clé Gemini, OpenAI ou Mistral dans IA pour dicter.",
    voice: "Lecture des réponses à voix haute",
    voiceHint: "D'abord la voix de VELK AI Pro, puis la voix locale du bac à sable (installée à la première utilisation), sinon la voix de l'ordinateur.",
    tryVoice: "Essayer la voix",
    trial: "Voici comment VELK lit vos réponses.",
    voices: { server: "Voix de VELK AI Pro", local: "Voix locale du bac à sable", system: "Voix de l'ordinateur" },
    realtime: "Voix en temps réel",
    realtimeHint: "Autoriser les conversations orales en temps réel.",
    mic: "Microphone",
    micValues: { allow: "autorisé", deny: "bloqué", unknown: "inconnu" },
    micParts: { device: "Appareil", user: "Cet utilisateur", app: "VELK", desktop_apps: "Programmes de bureau" },
    micUnsupported: "Cet ordinateur ne peut pas le dire.",
    micWhere: "Appareil : un microphone connu du serveur de son · Cet utilisateur : le microphone par défaut n'est pas coupé · VELK : la réponse enregistrée du portail du bureau.",
    media: "Images et vidéos",
    mediaHint: "Créées avec votre clé Higgsfield (IA → clés) ou via VELK AI Pro ; elles arrivent dans ~/workspace/media et s'affichent dans le chat.",
  },
  it: {
    title: "Voce e media",
    dictation: "Dettatura",
    provider: PROVIDERS,
    noProvider: "Disattivata: salva una chiave Gemini, OpenAI o Mistral in IA per dettare.",
    voice: "Lettura ad alta voce delle risposte",
    voiceHint: "Prima la voce di VELK AI Pro, poi la voce locale nella sandbox (installata al primo uso), altrimenti la voce del computer.",
    tryVoice: "Prova la voce",
    trial: "Così VELK legge le tue risposte.",
    voices: { server: "Voce di VELK AI Pro", local: "Voce locale nella sandbox", system: "Voce del computer" },
    realtime: "Voce in tempo reale",
    realtimeHint: "Consenti conversazioni vocali in tempo reale.",
    mic: "Microfono",
    micValues: { allow: "consentito", deny: "bloccato", unknown: "sconosciuto" },
    micParts: { device: "Dispositivo", user: "Questo utente", app: "VELK", desktop_apps: "Programmi desktop" },
    micUnsupported: "Questo computer non può dirlo.",
    micWhere: "Dispositivo: un microfono noto al server audio · Questo utente: il microfono predefinito non è disattivato · VELK: la risposta salvata del portale del desktop.",
    media: "Immagini e video",
    mediaHint: "Creati con la tua chiave Higgsfield (IA → chiavi) o tramite VELK AI Pro; finiscono in ~/workspace/media e compaiono nella chat.",
  },
  zh: {
    title: "语音和媒体",
    dictation: "语音输入",
    provider: PROVIDERS,
    noProvider: "关闭：在“AI”中保存 Gemini、OpenAI 或 Mistral 密钥即可语音输入。",
    voice: "朗读回答",
    voiceHint: "优先使用 VELK AI Pro 的语音，其次是沙盒中的本地语音（首次使用时安装），否则使用电脑自带的语音。",
    tryVoice: "试听语音",
    trial: "VELK 会这样朗读你的回答。",
    voices: { server: "VELK AI Pro 的语音", local: "沙盒中的本地语音", system: "电脑自带的语音" },
    realtime: "实时语音",
    realtimeHint: "允许实时语音对话。",
    mic: "麦克风",
    micValues: { allow: "已允许", deny: "已阻止", unknown: "未知" },
    micParts: { device: "设备", user: "此用户", app: "VELK", desktop_apps: "桌面程序" },
    micUnsupported: "这台电脑无法判断。",
    micWhere: "设备：声音服务器识别的麦克风 · 此用户：默认麦克风未静音 · VELK：桌面门户保存的答复。",
    media: "图片和视频",
    mediaHint: "使用你的 Higgsfield 密钥（AI → 密钥）或通过 VELK AI Pro 生成；文件保存在 ~/workspace/media 并显示在聊天中。",
  },
};

type MicReport = { supported?: boolean; device?: string; user?: string; app?: string; desktop_apps?: string };

export function VoicePanel({
  loadProvider = api.speechProvider,
  loadMic = api.micPrivacy,
  server = (t: string, l: string) => api.speakServer({ text: t, lang: l }),
  local = (t: string, l: string) => api.speakLocal({ text: t, lang: l }),
}: {
  loadProvider?: () => Promise<unknown>;
  loadMic?: () => Promise<unknown>;
  server?: (t: string, l: string) => Promise<unknown>;
  local?: (t: string, l: string) => Promise<unknown>;
}) {
  const { lang } = useI18n();
  const texts = TEXTS[lang] ?? TEXTS.en;
  const { settings } = useSettings();
  const { save, note } = useSave();
  const [provider, setProvider] = useState<string | null>(null);
  const [mic, setMic] = useState<MicReport | null>(null);
  const [voice, setVoice] = useState<Voice | "working" | null>(null);
  const [localProblem, setLocalProblem] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    loadProvider()
      .then((p) => live && setProvider(typeof p === "string" && p ? p : null))
      .catch(() => live && setProvider(null));
    loadMic()
      .then((m) => live && setMic(m && typeof m === "object" ? (m as MicReport) : null))
      .catch(() => live && setMic(null));
    return () => {
      live = false;
    };
  }, [loadProvider, loadMic]);

  const tryVoice = async () => {
    setVoice("working");
    setLocalProblem(null);
    const found = await findVoice(texts.trial, lang, server, local);
    setVoice(found.voice);
    setLocalProblem(found.localProblem ?? null);
  };
  const s = settings.state === "ready" ? settings.data : null;
  const micValue = (v: string | undefined) => texts.micValues[v ?? "unknown"] ?? v ?? texts.micValues.unknown;

  return (
    <Section title={texts.title} aside={note}>
      <div className="field" data-testid="voice-dictation">
        <div className="field-text">
          <label>{texts.dictation}</label>
          <p className="field-hint">{provider ? (texts.provider[provider] ?? provider) : texts.noProvider}</p>
        </div>
      </div>
      <div className="field">
        <div className="field-text">
          <label>{texts.voice}</label>
          <p className="field-hint">{texts.voiceHint}</p>
          {voice && voice !== "working" && (
            <p className="field-hint" role="status" data-testid="voice-trial">
              {texts.voices[voice]}
            </p>
          )}
          {localProblem && (
            <p className="field-hint text-error" role="alert" data-testid="voice-local-problem">
              {localProblem}
            </p>
          )}
        </div>
        <button type="button" className="btn btn-small" onClick={() => void tryVoice()} disabled={voice === "working"} data-testid="voice-try">
          {texts.tryVoice}
        </button>
      </div>
      {s && <Toggle setting="realtime_voice" label={texts.realtime} hint={texts.realtimeHint} checked={s.realtime_voice !== false} onChange={(v) => void save({ realtime_voice: v })} />}
      <div className="field" data-testid="voice-mic">
        <div className="field-text">
          <label>{texts.mic}</label>
          {mic && mic.supported === false ? (
            <p className="field-hint">{texts.micUnsupported}</p>
          ) : (
            mic && (
              <>
                <p className="field-hint">
                  {(["device", "user", "app", "desktop_apps"] as const).map((k) => `${texts.micParts[k]}: ${micValue(mic[k])}`).join(" · ")}
                </p>
                <p className="field-hint" data-testid="voice-mic-where">
                  {texts.micWhere}
                </p>
              </>
            )
          )}
        </div>
      </div>
      <div className="field">
        <div className="field-text">
          <label>{texts.media}</label>
          <p className="field-hint">{texts.mediaHint}</p>
        </div>
      </div>
    </Section>
  );
}

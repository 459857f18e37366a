// What the model client is doing right now, from its "llm-event" records: a model being asked and
// how long its first answer may take, a switch from a free model that failed to the next one, a
// wait for a per-minute limit, and the model that answers after a switch. One small line under the
// chat input, shown only while there is something to tell.
import { useEffect, useState } from "react";
import { onLlmEvent } from "../api/subscriptions";
import { useI18n, type LangCode } from "../i18n";

export type Activity =
  | { kind: "call"; model: string; limit: number; after: { from: string; reason: string } | null }
  | { kind: "switch"; from: string; to: string; reason: string }
  | { kind: "wait"; model: string; secs: number; until: number }
  | { kind: "answered"; model: string; until: number }
  | null;

/** How long the note on the model that answers after a switch stays (ms). */
export const ANSWERED_NOTE_MS = 6_000;

const str = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const count = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

/** The line's next state for one event at the time `now` (ms); unknown or malformed events change nothing. */
export function nextActivity(state: Activity, event: Record<string, unknown>, now: number): Activity {
  switch (event.kind) {
    case "call": {
      const model = str(event.model);
      const limit = count(event.limit);
      if (model === null || limit === null) return state;
      // The walk announces a switch before it asks the next candidate: the call keeps why.
      const after = state?.kind === "switch" && state.to === model ? { from: state.from, reason: state.reason } : null;
      return { kind: "call", model, limit, after };
    }
    case "called":
      return state?.kind === "call" ? null : state;
    case "failover": {
      const f = typeof event.event === "object" && event.event !== null ? (event.event as Record<string, unknown>) : null;
      const from = str(f?.from_model);
      const to = str(f?.to_model);
      if (from === null || to === null) return state;
      return { kind: "switch", from, to, reason: typeof f?.reason === "string" ? f.reason : "" };
    }
    case "limit_wait": {
      const model = str(event.model);
      const secs = count(event.secs);
      if (model === null || secs === null) return state;
      return { kind: "wait", model, secs, until: now + secs * 1000 };
    }
    case "model": {
      const model = str(event.model);
      return model === null ? state : { kind: "answered", model, until: now + ANSWERED_NOTE_MS };
    }
    default:
      return state;
  }
}

interface Texts {
  asking: string;
  failed: string;
  switching: string;
  waiting: string;
  answered: string;
}

const TEXTS: Record<LangCode, Texts> = {
  en: {
    asking: "Asking {0} … (first answer within {1} s)",
    failed: "{0} did not answer ({1})",
    switching: "{0} did not answer ({1}) – switching to {2}",
    waiting: "{0}: its per-minute limit is full – waiting {1} s",
    answered: "The answers now come from {0}.",
  },
  de: {
    asking: "Frage {0} … (erste Antwort binnen {1} s)",
    failed: "{0} hat nicht geantwortet ({1})",
    switching: "{0} hat nicht geantwortet ({1}) – wechsle zu {2}",
    waiting: "{0}: Minutenlimit ausgeschöpft – warte {1} s",
    answered: "Die Antworten kommen jetzt von {0}.",
  },
  es: {
    asking: "Consultando {0} … (primera respuesta en {1} s)",
    failed: "{0} no respondió ({1})",
    switching: "{0} no respondió ({1}): cambiando a {2}",
    waiting: "{0}: su límite por minuto está agotado; esperando {1} s",
    answered: "Las respuestas vienen ahora de {0}.",
  },
  fr: {
    asking: "Interrogation de {0} … (première réponse sous {1} s)",
    failed: "{0} n’a pas répondu ({1})",
    switching: "{0} n’a pas répondu ({1}) – passage à {2}",
    waiting: "{0} : sa limite par minute est atteinte – attente de {1} s",
    answered: "Les réponses viennent maintenant de {0}.",
  },
  it: {
    asking: "Interrogo {0} … (prima risposta entro {1} s)",
    failed: "{0} non ha risposto ({1})",
    switching: "{0} non ha risposto ({1}) – passo a {2}",
    waiting: "{0}: il limite al minuto è esaurito – attendo {1} s",
    answered: "Le risposte ora arrivano da {0}.",
  },
  zh: {
    asking: "正在询问 {0}……（{1} 秒内给出首个回答）",
    failed: "{0} 没有回答（{1}）",
    switching: "{0} 没有回答（{1}）——切换到 {2}",
    waiting: "{0}：每分钟上限已满——等待 {1} 秒",
    answered: "现在由 {0} 回答。",
  },
};

export const MODEL_ACTIVITY_LANGS = Object.keys(TEXTS) as LangCode[];

export function activityText(lang: LangCode, activity: Exclude<Activity, null>): string {
  const t = TEXTS[lang] ?? TEXTS.en;
  const fill = (text: string, ...values: (string | number)[]) =>
    text.replace(/\{(\d+)\}/g, (m, i: string) => (values[Number(i)] === undefined ? m : String(values[Number(i)])));
  switch (activity.kind) {
    case "call": {
      const asking = fill(t.asking, activity.model, activity.limit);
      return activity.after ? asking + " – " + fill(t.failed, activity.after.from, activity.after.reason) : asking;
    }
    case "switch":
      return fill(t.switching, activity.from, activity.reason, activity.to);
    case "wait":
      return fill(t.waiting, activity.model, activity.secs);
    case "answered":
      return fill(t.answered, activity.model);
  }
}

export function ModelActivityLine() {
  const { lang } = useI18n();
  const [activity, setActivity] = useState<Activity>(null);
  useEffect(() => onLlmEvent((e) => setActivity((s) => nextActivity(s, e, Date.now()))), []);
  // A wait and the note on the answering model end by themselves.
  useEffect(() => {
    if (activity?.kind !== "wait" && activity?.kind !== "answered") return;
    const timer = setTimeout(() => setActivity((s) => (s === activity ? null : s)), Math.max(0, activity.until - Date.now()));
    return () => clearTimeout(timer);
  }, [activity]);
  if (activity === null) return null;
  return (
    <div className="mcp-status model-activity" data-testid="model-activity" role="status">
      {activityText(lang, activity)}
    </div>
  );
}

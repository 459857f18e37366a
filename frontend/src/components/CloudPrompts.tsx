// What the cloud link asks of the person at this PC, wherever the window is: the yes or no for a
// command from the phone, and the start of a task the phone sent (reported back to the cloud).
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import { onCloudEvent } from "../api/subscriptions";
import { useI18n } from "../i18n";

// What the phone asks for, in the user's words; a kind this window does not know shows as sent.
const WHAT = ["task", "answer", "steer", "code", "desktop", "settings", "side_question", "resume", "speed_up"] as const;
type What = (typeof WHAT)[number];
const isWhat = (w: string): w is What => (WHAT as readonly string[]).includes(w);

// One setting a settings question would change, its value whole.
interface Change {
  key: string;
  value: string;
}

interface Question {
  id: string;
  what: string;
  text: string;
  changes: Change[];
}

function readChanges(raw: unknown): Change[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((c): c is { key: unknown; value: unknown } => typeof c === "object" && c !== null)
    .map((c) => ({ key: String(c.key ?? ""), value: String(c.value ?? "") }));
}

export function CloudPrompts() {
  const { t } = useI18n();
  const [questions, setQuestions] = useState<Question[]>([]);
  useEffect(
    () =>
      onCloudEvent((e) => {
        if (e.kind === "confirm" && typeof e.id === "string") {
          const q = { id: e.id, what: String(e.what ?? ""), text: String(e.text ?? ""), changes: readChanges(e.changes) };
          setQuestions((list) => (list.some((x) => x.id === q.id) ? list : [...list, q]));
        } else if (e.kind === "confirm_done") {
          setQuestions((list) => list.filter((x) => x.id !== e.id));
        } else if (e.kind === "task" && typeof e.id === "string" && typeof e.prompt === "string") {
          const id = e.id;
          const chat = typeof e.chat === "string" ? e.chat : undefined;
          api.startAgentTask({ prompt: e.prompt, chat }).then(
            () => api.cloudTaskStarted({ id }),
            (err: unknown) => api.cloudTaskStarted({ id, error: err instanceof Error ? err.message : String(err) }),
          ).catch(() => undefined);
        }
      }),
    [],
  );
  if (questions.length === 0) return null;
  const q = questions[0];
  const answer = (allow: boolean) => {
    setQuestions((list) => list.filter((x) => x.id !== q.id));
    api.cloudConfirm({ id: q.id, allow }).catch(() => undefined);
  };
  return (
    <div className="cloud-prompt" role="alertdialog" aria-label={t("cloud.confirmTitle")} data-testid="cloud-prompt">
      <strong>{t("cloud.confirmTitle")}</strong>
      <span className="pill" data-testid="cloud-prompt-what">
        {isWhat(q.what) ? t(`cloud.what.${q.what}`) : q.what}
      </span>
      {q.changes.length > 0 ? (
        // Each value whole, in a box of its own that scrolls: a long value cannot hide the next
        // setting, and a line break inside a value cannot pass for another setting.
        <dl className="cloud-prompt-changes" aria-label={t("cloud.changes")} data-testid="cloud-prompt-changes">
          {q.changes.map((c, i) => (
            <div key={i} className="cloud-prompt-change">
              <dt>{c.key}</dt>
              <dd>
                <pre className="cloud-prompt-value" data-testid="cloud-prompt-value">
                  {c.value}
                </pre>
              </dd>
            </div>
          ))}
        </dl>
      ) : (
        <p className="cloud-prompt-text">{q.text}</p>
      )}
      <div className="row">
        <button type="button" className="btn btn-primary" onClick={() => answer(true)}>
          {t("cloud.confirmAllow")}
        </button>
        <button type="button" className="btn" onClick={() => answer(false)}>
          {t("cloud.confirmDeny")}
        </button>
      </div>
    </div>
  );
}

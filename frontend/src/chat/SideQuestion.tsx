// A quick question about the running task: answered beside the task by one short model call, it
// never enters the task's conversation.
import { useState } from "react";
import { sideQuestion } from "../api/commands";
import { useI18n } from "../i18n";
import type { Verification } from "./run";
import "../styles/checks.css";

interface Asked {
  question: string;
  answer: string;
  failed: boolean;
}

export function SideQuestion({ ask = sideQuestion }: { ask?: (args: { text: string }) => Promise<unknown> }) {
  const { t } = useI18n();
  const [text, setText] = useState("");
  const [pending, setPending] = useState(false);
  const [asked, setAsked] = useState<Asked[]>([]);
  const submit = async () => {
    const question = text.trim();
    if (!question || pending) return;
    setPending(true);
    setText("");
    try {
      const answer = await ask({ text: question });
      setAsked((a) => [...a, { question, answer: typeof answer === "string" ? answer : String(answer ?? ""), failed: false }]);
    } catch (e) {
      setAsked((a) => [...a, { question, answer: e instanceof Error ? e.message : String(e), failed: true }]);
    } finally {
      setPending(false);
    }
  };
  return (
    <div className="side-question" data-testid="side-question">
      {asked.map((a, i) => (
        <div key={i} className={"side-answer" + (a.failed ? " is-error" : "")} data-testid="side-answer">
          <span className="side-q">{a.question}</span>
          <span className="visually-hidden">{t("checks.sideAnswer")}: </span>
          <span className="side-a">{a.answer}</span>
        </div>
      ))}
      <form
        className="steer"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <input
          className="input"
          value={text}
          onChange={(e) => setText(e.target.value)}
          placeholder={t("checks.askPlaceholder")}
          aria-label={t("checks.askLabel")}
          data-testid="side-input"
        />
        <button type="submit" className="btn btn-small" disabled={!text.trim() || pending} data-testid="side-ask">
          {pending ? t("checks.asking") : t("checks.ask")}
        </button>
      </form>
    </div>
  );
}

/** One line on the run's own check of its answer. */
export function CheckLine({ verification }: { verification: Verification | null }) {
  const { t } = useI18n();
  if (!verification) return null;
  const { state, cycle, total, note } = verification;
  const text =
    state === "passed"
      ? t("checks.verified", cycle, total)
      : state === "checking"
        ? t("checks.checking", cycle, total)
        : state === "unconfirmed"
          ? t("checks.unconfirmed", note)
          : null;
  if (!text) return null;
  return (
    <p className={"check-line check-" + state} data-testid="check-line">
      {text}
    </p>
  );
}

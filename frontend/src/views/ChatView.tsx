import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { AgentStep, StoredChat, StoredTurn } from "../api/types";
import { isBusy, type RunState } from "../chat/run";
import { useI18n, type MessageKey } from "../i18n";
import { AlertIcon, CheckIcon, SendIcon, SparkIcon, StopIcon, VelkMark } from "../components/icons";

const STATUS_KEYS: Record<string, MessageKey> = {
  idle: "status.idle",
  running: "status.running",
  waiting: "status.waiting",
  paused: "status.paused",
  asking: "status.asking",
  completed: "status.completed",
  failed: "status.failed",
  cancelled: "status.cancelled",
};

export function StatusPill({ status }: { status: string }) {
  const { t } = useI18n();
  const key = STATUS_KEYS[status];
  return (
    <span className={"pill pill-status pill-" + status} data-testid="run-status">
      {isBusy(status) && <span className="dot dot-live" aria-hidden="true" />}
      {key ? t(key) : status}
    </span>
  );
}

function StepList({ steps, open, tool }: { steps: AgentStep[]; open: boolean; tool: string }) {
  const { t } = useI18n();
  if (steps.length === 0 && !tool) return null;
  return (
    <details className="steps" open={open} data-testid="step-list">
      <summary>
        <span>{t("chat.steps")}</span>
        <span className="steps-count">{t("chat.stepsCount", steps.length)}</span>
      </summary>
      <ol>
        {steps.map((s) => (
          <li key={`${s.step}-${s.kind}-${s.tool}`} className={s.ok ? "step-ok" : "step-fail"}>
            <span className="step-mark" aria-hidden="true">
              {s.ok ? <CheckIcon size={13} /> : <AlertIcon size={13} />}
            </span>
            <div className="step-body">
              <div className="step-head">
                <span className="step-num">{t("chat.step", s.step)}</span>
                {s.tool && <code className="step-tool">{s.tool}</code>}
              </div>
              {s.thought && <p className="step-thought">{s.thought}</p>}
              {s.input && <pre className="step-io">{s.input.length > 400 ? s.input.slice(0, 400) + "…" : s.input}</pre>}
            </div>
          </li>
        ))}
        {tool && (
          <li className="step-live">
            <span className="spinner spinner-small" aria-hidden="true" />
            <div className="step-body">
              <code className="step-tool">{tool}</code>
            </div>
          </li>
        )}
      </ol>
    </details>
  );
}

function QuestionCard({ question, kind, onAnswer }: { question: string; kind: string | null; onAnswer: (a: string) => void }) {
  const { t } = useI18n();
  const [text, setText] = useState("");
  return (
    <div className="question" role="group" aria-label={t("chat.question")} data-testid="question">
      <div className="question-label">{t("chat.question")}</div>
      <p className="question-text">{question}</p>
      {kind === "yesno" ? (
        <div className="question-actions">
          <button type="button" className="btn btn-primary" onClick={() => onAnswer("ja")}>
            {t("chat.yes")}
          </button>
          <button type="button" className="btn" onClick={() => onAnswer("nein")}>
            {t("chat.no")}
          </button>
        </div>
      ) : (
        <form
          className="question-actions"
          onSubmit={(e) => {
            e.preventDefault();
            if (text.trim()) onAnswer(text.trim());
          }}
        >
          <input className="input" value={text} onChange={(e) => setText(e.target.value)} aria-label={t("chat.reply")} />
          <button type="submit" className="btn btn-primary" disabled={!text.trim()}>
            {t("chat.reply")}
          </button>
        </form>
      )}
    </div>
  );
}

function Turn({ turn, live, onAnswer }: { turn: StoredTurn; live: RunState | null; onAnswer: (a: string) => void }) {
  const { t } = useI18n();
  const running = !!live && isBusy(live.status);
  const answer = live ? live.answer : turn.answer;
  const steps = live ? live.steps : (turn.steps ?? []);
  const status = live ? live.status : (turn.status ?? "");
  return (
    <div className="turn">
      <div className="msg msg-user">
        <div className="msg-bubble">{turn.prompt}</div>
      </div>
      <div className="msg msg-agent">
        <div className="msg-avatar" aria-hidden="true">
          <VelkMark size={26} />
        </div>
        <div className="msg-content">
          <div className="msg-meta">
            <span className="msg-author">{t("chat.velk")}</span>
            {status && status !== "completed" && <StatusPill status={status} />}
          </div>
          <StepList steps={steps} open={running} tool={live?.tool ?? ""} />
          {answer ? (
            <div className={"msg-answer" + (running ? " is-streaming" : "")} data-testid="answer">
              {answer}
            </div>
          ) : running ? (
            <div className="msg-thinking">
              <span className="typing" aria-hidden="true">
                <i />
                <i />
                <i />
              </span>
              <span>{t("chat.thinking")}</span>
            </div>
          ) : null}
          {live?.status === "asking" && live.question && <QuestionCard question={live.question} kind={live.questionKind} onAnswer={onAnswer} />}
          {live?.guidance && <p className="msg-guidance">{live.guidance}</p>}
          {turn.error && <div className="notice notice-error notice-inline" role="alert"><AlertIcon size={16} /><p>{turn.error}</p></div>}
        </div>
      </div>
    </div>
  );
}

export function ChatView({
  chat,
  run,
  onSend,
  onStop,
  onAnswer,
  sending,
}: {
  chat: StoredChat | null;
  run: RunState;
  onSend: (prompt: string) => void;
  onStop: () => void;
  onAnswer: (answer: string) => void;
  sending: boolean;
}) {
  const { t } = useI18n();
  const [draft, setDraft] = useState("");
  const listRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const runHere = !!chat && run.chat === chat.id;
  const busy = runHere && isBusy(run.status);
  const turns = chat?.turns ?? [];

  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [turns.length, run.answer, run.steps.length]);

  useEffect(() => {
    inputRef.current?.focus();
  }, [chat?.id]);

  // The composer grows with its text up to its maximum height (not every engine sizes a
  // textarea to its content by itself).
  useEffect(() => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, 220) + "px";
  }, [draft]);

  const submit = (text = draft) => {
    const prompt = text.trim();
    if (!prompt || busy || sending) return;
    onSend(prompt);
    setDraft("");
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    }
  };

  const examples: MessageKey[] = ["chat.example1", "chat.example2", "chat.example3"];
  const lastIndex = turns.length - 1;
  const showSuggestions = runHere && !busy && run.suggestions.length > 0;

  return (
    <section className="chat" aria-label={t("surface.chat")} data-testid="chat-view">
      <div className="chat-scroll" ref={listRef}>
        {turns.length === 0 ? (
          <div className="chat-empty">
            <div className="chat-empty-mark">
              <VelkMark size={44} />
            </div>
            <h1>{t("chat.emptyTitle")}</h1>
            <p>{t("chat.emptyBody")}</p>
            <div className="chat-examples">
              {examples.map((k) => (
                <button
                  key={k}
                  type="button"
                  className="example"
                  onClick={() => {
                    // An example fills the composer; the person decides whether to send it.
                    setDraft(t(k));
                    inputRef.current?.focus();
                  }}
                >
                  <SparkIcon size={15} />
                  <span>{t(k)}</span>
                </button>
              ))}
            </div>
          </div>
        ) : (
          <div className="chat-turns">
            {turns.map((turn, i) => (
              <Turn key={i + ":" + turn.ts} turn={turn} live={runHere && i === lastIndex && !turn.done ? run : null} onAnswer={onAnswer} />
            ))}
            {showSuggestions && (
              <div className="suggestions" data-testid="suggestions">
                <span className="suggestions-label">{t("chat.suggestions")}</span>
                {run.suggestions.map((s) => (
                  <button key={s} type="button" className="chip" onClick={() => submit(s)}>
                    {s}
                  </button>
                ))}
              </div>
            )}
          </div>
        )}
      </div>
      <div className="composer-wrap">
        <form
          className="composer"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <textarea
            ref={inputRef}
            rows={1}
            value={draft}
            placeholder={t("chat.placeholder")}
            aria-label={t("chat.placeholder")}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={onKey}
            data-testid="composer"
          />
          {busy ? (
            <button type="button" className="send-btn send-stop" onClick={onStop} title={t("chat.stop")} aria-label={t("chat.stop")}>
              <StopIcon size={16} />
            </button>
          ) : (
            <button type="submit" className="send-btn" disabled={!draft.trim() || sending} title={t("chat.send")} aria-label={t("chat.send")} data-testid="send">
              <SendIcon size={17} />
            </button>
          )}
        </form>
        <div className="composer-hint">{t("chat.hint")}</div>
      </div>
    </section>
  );
}

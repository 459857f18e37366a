import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { HelperList } from "../chat/HelperList";
import { DictateButton } from "../chat/Dictate";
import type { AgentStep, AskedQuestion, StoredChat, StoredTurn } from "../api/types";
import { MarkdownText } from "../chat/Markdown";
import { MediaResults } from "../chat/Media";
import { ReadAloudButton } from "../chat/ReadAloud";
import { RealtimeButton } from "../chat/Realtime";
import { TalkToggle } from "../chat/Talk";
import { McpStatusLine } from "../chat/McpStatus";
import { carriedFiles, choosePicture, dragCarriesFiles, PICTURE_TYPES, PictureThumb, readPicture, usePictureProblemText, type ComposerPicture, type PictureRefusal } from "../chat/Picture";
import { isBusy, isEnd, type RunState } from "../chat/run";
import { CheckLine, SideQuestion } from "../chat/SideQuestion";
import { StagedApprovals } from "../chat/StagedApprovals";
import { FirstRunCard } from "../models/FirstRunCard";
import { ModelMenu, type MenuProject } from "../models/ModelMenu";
import { answerShown } from "../chat/answers";
import { AwayCard } from "../chat/AwayCard";
import { ContextBar } from "../chat/ContextBar";
import { ModelActivityLine } from "../chat/ModelActivity";
import { countText, useI18n, type MessageKey } from "../i18n";
import { useOptionalSettings } from "../state/settings";
import { AlertIcon, CheckIcon, ImageIcon, SendIcon, SparkIcon, StopIcon, VelkMark } from "../components/icons";

const STATUS_KEYS: Record<string, MessageKey> = {
  idle: "status.idle",
  running: "status.running",
  waiting: "status.waiting",
  paused: "status.paused",
  asking: "status.asking",
  completed: "status.completed",
  failed: "status.failed",
  cancelled: "status.cancelled",
  queued: "status.queued",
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

/** The first meaningful line of a tool's output, cut for the step list. */
export function outcomeLine(output: string): string {
  for (const raw of output.split("\n")) {
    const line = raw.trim();
    const lower = line.toLowerCase();
    if (!line || lower === "stdout:" || lower === "stderr:" || line.startsWith("<untrusted")) continue;
    return line.length > 160 ? line.slice(0, 159) + "…" : line;
  }
  return "";
}

function short(text: string, max: number): string {
  const line = text.split("\n")[0];
  return line.length > max ? line.slice(0, max - 1) + "…" : line;
}

/** Info steps the chat shows as notices of their own: a lesson learned, the same error again, a
 *  picture the model did not see. */
const NOTICE_TOOLS = new Set(["lesson", "repeated_error", "picture_dropped"]);
const isNotice = (s: AgentStep) => s.kind === "info" && NOTICE_TOOLS.has(s.tool);

function RunNotices({ steps }: { steps: AgentStep[] }) {
  // The pale note of a lesson learned follows the setting `learned_hint` (on until the settings say otherwise).
  const lessons = useOptionalSettings()?.current?.learned_hint !== false;
  const notices = steps.filter((s) => isNotice(s) && (lessons || s.tool !== "lesson"));
  if (notices.length === 0) return null;
  return (
    <ul className="run-notices" data-testid="run-notices">
      {notices.map((s, i) => (
        <li key={`${s.step}-${s.tool}-${i}`} className={"notice notice-inline notice-" + s.tool} data-testid="run-notice" data-kind={s.tool}>
          <span aria-hidden="true">{s.ok ? <SparkIcon size={13} /> : <AlertIcon size={13} />}</span>
          <span>{s.thought || outcomeLine(s.output)}</span>
        </li>
      ))}
    </ul>
  );
}

function StepList({ steps, open, tool, toolInput }: { steps: AgentStep[]; open: boolean; tool: string; toolInput: string }) {
  const i18n = useI18n();
  const { t } = i18n;
  const shown = steps.filter((s) => s.tool !== "" && s.tool !== "final_answer" && !isNotice(s));
  if (shown.length === 0 && !tool) return null;
  return (
    <details className="steps" open={open} data-testid="step-list">
      <summary>
        <span>{t("chat.steps")}</span>
        <span className="steps-count">{countText(i18n, shown.length, "chat.stepsCountOne", "chat.stepsCount")}</span>
      </summary>
      <ol>
        {shown.map((s) => (
          <li key={`${s.step}-${s.kind}-${s.tool}`} className={s.ok ? "step-ok" : "step-fail"} data-testid="step">
            <span className="step-mark" aria-hidden="true">
              {s.ok ? <CheckIcon size={13} /> : <AlertIcon size={13} />}
            </span>
            <div className="step-body">
              <div className="step-head">
                <span className="step-num">{t("chat.step", s.step)}</span>
                <code className="step-tool">{s.tool}</code>
                {s.input && <span className="step-input">{short(s.input, 120)}</span>}
              </div>
              {s.peer && (
                <p className="step-peer" data-testid="step-peer">
                  {t("mesh.stepPeer")}
                </p>
              )}
              {s.thought && <p className="step-thought">{s.thought}</p>}
              {s.kind !== "info" && (
                <p className="step-outcome" data-testid="step-outcome">
                  <span className="visually-hidden">{s.ok ? t("agent.ok") : t("agent.failed")}: </span>
                  {outcomeLine(s.output)}
                </p>
              )}
            </div>
          </li>
        ))}
        {tool && (
          <li className="step-live" data-testid="step-live">
            <span className="spinner spinner-small" aria-hidden="true" />
            <div className="step-body">
              <code className="step-tool">{tool}</code>
              {toolInput && <span className="step-input">{short(toolInput, 120)}</span>}
            </div>
          </li>
        )}
      </ol>
    </details>
  );
}

function QuestionLog({ questions }: { questions: AskedQuestion[] }) {
  const { t } = useI18n();
  const done = questions.filter((q) => q.answer !== null);
  if (done.length === 0) return null;
  return (
    <ul className="question-log" data-testid="question-log">
      {done.map((q, i) => (
        <li key={i}>
          <span className="question-label">{t("agent.asked")}</span>
          <p className="question-text">{q.question}</p>
          <p className="question-answer">{t("agent.answered", q.answer === null ? t("agent.noAnswer") : answerShown(t, q.kind, q.answer))}</p>
        </li>
      ))}
    </ul>
  );
}

function QuestionCard({ question, kind, onAnswer, onAllowChat }: { question: string; kind: string | null; onAnswer: (a: string) => void; onAllowChat?: () => void }) {
  const { t } = useI18n();
  const [text, setText] = useState("");
  return (
    <div className="question" role="group" aria-label={t("chat.question")} data-testid="question">
      <div className="question-label">{kind === "permission" ? t("agent.permission") : t("chat.question")}</div>
      <p className="question-text">{question}</p>
      {kind === "permission" ? (
        <div className="question-actions">
          <button type="button" className="btn btn-primary" onClick={() => onAnswer("ja")}>
            {t("agent.allow")}
          </button>
          <button type="button" className="btn" onClick={() => onAnswer("nein")}>
            {t("agent.deny")}
          </button>
          {onAllowChat && (
            <button type="button" className="btn" onClick={onAllowChat} data-testid="allow-chat">
              {t("agent.allowChat")}
            </button>
          )}
        </div>
      ) : kind === "yesno" ? (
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

function Turn({
  turn,
  picture,
  live,
  onAnswer,
  onAllowChat,
  onSkip,
  waitingBehind,
  onDontWait,
}: {
  turn: StoredTurn;
  /** The picture the message went with, while this window still holds it. */
  picture?: string;
  live: RunState | null;
  onAnswer: (a: string) => void;
  onAllowChat?: () => void;
  onSkip?: () => void;
  /** The scheduled task this turn waits for before it starts. */
  waitingBehind?: string | null;
  onDontWait?: () => void;
}) {
  const { t } = useI18n();
  const running = !!live && isBusy(live.status);
  const answer = live ? live.answer : turn.answer;
  const steps = live ? live.steps : (turn.steps ?? []);
  const status = live ? live.status : (turn.status ?? "");
  return (
    <div className="turn">
      <div className="msg msg-user">
        {picture && <img className="msg-picture" src={picture} alt={t("chat.pictureSent")} data-testid="turn-picture" />}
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
          {live?.status === "queued" && waitingBehind && (
            <div className="notice notice-inline" role="status" data-testid="waiting-behind">
              <p>{t("chat.queuedBehind", waitingBehind)}</p>
              {onDontWait && (
                <button type="button" className="btn btn-small" onClick={onDontWait} data-testid="dont-wait">
                  {t("chat.dontWait")}
                </button>
              )}
            </div>
          )}
          <StepList steps={steps} open={running} tool={live?.tool ?? ""} toolInput={live?.toolInput ?? ""} />
          <RunNotices steps={steps} />
          <MediaResults steps={steps} />
          {running && live && <HelperList helpers={live.helpers} />}
          <QuestionLog questions={live ? live.questions : (turn.questions ?? [])} />
          {live?.announce && (
            <div className="notice notice-inline" data-testid="announce">
              <p>{t("agent.announce", live.announce.cls, live.announce.what)}</p>
              {onSkip && (
                <button type="button" className="btn btn-small" onClick={onSkip} data-testid="skip-wait">
                  {t("agent.skip")}
                </button>
              )}
            </div>
          )}
          {answer ? (
            <div className={"msg-answer" + (running ? " is-streaming" : "")} data-testid="answer">
              <MarkdownText text={answer} />
              {!running && <ReadAloudButton text={answer} />}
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
          <StagedApprovals steps={steps} refresh={status + ":" + steps.length} />
          {live?.status === "asking" && live.question && <QuestionCard question={live.question} kind={live.questionKind} onAnswer={onAnswer} onAllowChat={onAllowChat} />}
          {live && <CheckLine verification={live.verification} />}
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
  onPause,
  onResume,
  onSteer,
  onUndo,
  onSkip,
  onAllowChat,
  onSpeedUp,
  onEmergencyStop,
  notice,
  onOpenSettings,
  project,
  waitingBehind,
  onDontWait,
  pictures,
}: {
  chat: StoredChat | null;
  run: RunState;
  /** Sends a message; `image` is the picture that goes with it, as a data address. */
  onSend: (prompt: string, image?: string) => void;
  onStop: () => void;
  onAnswer: (answer: string) => void;
  sending: boolean;
  onPause?: () => void;
  onResume?: () => void;
  onSteer?: (note: string) => void;
  onUndo?: () => void;
  onSkip?: () => void;
  onAllowChat?: () => void;
  onSpeedUp?: () => void;
  onEmergencyStop?: () => void;
  notice?: string | null;
  /** Opens the settings where a model route is set up. */
  onOpenSettings?: () => void;
  /** The project the chat's tasks run in. */
  project?: MenuProject | null;
  /** The scheduled task the chat's newest message waits for, while it waits. */
  waitingBehind?: string | null;
  onDontWait?: () => void;
  /** The pictures of this window's sent messages, by turn id. */
  pictures?: Record<string, string>;
}) {
  const { t } = useI18n();
  const [draft, setDraft] = useState("");
  const [picture, setPicture] = useState<ComposerPicture | null>(null);
  const [pictureProblem, setPictureProblem] = useState<PictureRefusal | null>(null);
  const [dropping, setDropping] = useState(false);
  const problemText = usePictureProblemText();
  const listRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const pickRef = useRef<HTMLInputElement>(null);
  const runHere = !!chat && run.chat === chat.id;
  const busy = runHere && isBusy(run.status);
  const turns = chat?.turns ?? [];
  const [steerText, setSteerText] = useState("");
  const canUndo = runHere && isEnd(run.status) && run.undoFiles > 0;
  // `side_input`: while a task runs, a note for its next step and a side question; off, the
  // running task takes no input from the chat.
  const sideInput = useOptionalSettings()?.current?.side_input !== false;

  // A conversation follows its newest line; the empty chat reads from its top.
  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = turns.length === 0 ? 0 : el.scrollHeight;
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
    if (picture) onSend(prompt, picture.dataUrl);
    else onSend(prompt);
    setDraft("");
    setPicture(null);
    setPictureProblem(null);
  };

  // A picture dropped onto the chat, pasted into the composer or chosen with the picture button
  // waits above the composer for the message; the same checks for all three.
  const takePicture = (files: File[]) => {
    const chosen = choosePicture(files);
    if (typeof chosen === "string") {
      setPictureProblem({ problem: chosen, names: files.map((f) => f.name).filter(Boolean) });
      return;
    }
    readPicture(chosen).then(
      (p) => {
        setPicture(p);
        setPictureProblem(null);
        inputRef.current?.focus();
      },
      () => setPictureProblem({ problem: "unreadable", names: [chosen.name] }),
    );
  };
  const onDragOver = (e: DragEvent<HTMLElement>) => {
    if (!dragCarriesFiles(e.dataTransfer)) return;
    // Without this the page itself would open the file and leave the chat.
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    setDropping(true);
  };
  const onDragLeave = (e: DragEvent<HTMLElement>) => {
    if (e.currentTarget.contains(e.relatedTarget as Node | null)) return;
    setDropping(false);
  };
  const onDrop = (e: DragEvent<HTMLElement>) => {
    const files = carriedFiles(e.dataTransfer);
    setDropping(false);
    if (files.length === 0) return;
    e.preventDefault();
    takePicture(files);
  };
  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = carriedFiles(e.clipboardData);
    if (files.length === 0) return;
    // Pasted text stays text; a pasted file goes with the message when it is a picture.
    e.preventDefault();
    takePicture(files);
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
    <section
      className={"chat" + (dropping ? " is-dropping" : "")}
      aria-label={t("surface.chat")}
      data-testid="chat-view"
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      <AwayCard />
      <div className="chat-scroll" ref={listRef}>
        {turns.length === 0 ? (
          <div className="chat-empty">
            <FirstRunCard onSetUp={() => onOpenSettings?.()} />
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
              <Turn
                key={i + ":" + turn.ts}
                turn={turn}
                picture={turn.id ? pictures?.[turn.id] : undefined}
                live={runHere && i === lastIndex && !turn.done ? run : null}
                onAnswer={onAnswer}
                onAllowChat={onAllowChat}
                onSkip={onSkip}
                waitingBehind={waitingBehind}
                onDontWait={onDontWait}
              />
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
      {(busy || canUndo || notice) && (
        <div className="run-controls" role="toolbar" aria-label={t("chat.steps")} data-testid="run-controls">
          {busy && run.status !== "paused" && onPause && (
            <button type="button" className="btn btn-small" onClick={onPause} data-testid="pause">
              {t("agent.pause")}
            </button>
          )}
          {busy && run.status === "paused" && onResume && (
            <button type="button" className="btn btn-small btn-primary" onClick={onResume} data-testid="resume">
              {t("agent.resume")}
            </button>
          )}
          {busy && sideInput && onSteer && (
            <form
              className="steer"
              onSubmit={(e) => {
                e.preventDefault();
                if (steerText.trim()) {
                  onSteer(steerText.trim());
                  setSteerText("");
                }
              }}
            >
              <input
                className="input"
                value={steerText}
                onChange={(e) => setSteerText(e.target.value)}
                placeholder={t("agent.steerPlaceholder")}
                aria-label={t("agent.steer")}
                data-testid="steer-input"
              />
              <button type="submit" className="btn btn-small" disabled={!steerText.trim()}>
                {t("agent.steer")}
              </button>
            </form>
          )}
          {busy && run.canSpeedUp && onSpeedUp && (
            <button type="button" className="btn btn-small" onClick={onSpeedUp} data-testid="speed-up">
              {t("agent.speedUp")}
            </button>
          )}
          {busy && sideInput && <SideQuestion />}
          {busy && (
            <button type="button" className="btn btn-small" onClick={onStop} data-testid="cancel">
              {t("agent.cancel")}
            </button>
          )}
          {busy && onEmergencyStop && (
            <button type="button" className="btn btn-small" onClick={onEmergencyStop} title={t("agent.emergencyStop")} data-testid="emergency-stop">
              {t("agent.emergencyStop")}
            </button>
          )}
          {canUndo && onUndo && (
            <button type="button" className="btn btn-small" onClick={onUndo} data-testid="undo">
              {t("agent.undo")}
            </button>
          )}
          {notice && (
            <span className="run-notice" role="status">
              {notice}
            </span>
          )}
        </div>
      )}
      <div className="composer-wrap">
        <div className="composer-tools">
          <ModelMenu onSetUp={onOpenSettings} project={project} />
        </div>
        {dropping && (
          <div className="composer-drop" data-testid="composer-drop">
            {t("chat.pictureDrop")}
          </div>
        )}
        {picture && <PictureThumb picture={picture} onRemove={() => setPicture(null)} />}
        {pictureProblem && (
          <p className="composer-picture-problem" role="alert" data-testid="composer-picture-problem">
            {problemText(pictureProblem)}
          </p>
        )}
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
            onPaste={onPaste}
            data-testid="composer"
          />
          <button type="button" className="send-btn attach" onClick={() => pickRef.current?.click()} title={t("chat.pictureAttach")} aria-label={t("chat.pictureAttach")} data-testid="attach-picture">
            <ImageIcon size={16} />
          </button>
          <input
            ref={pickRef}
            type="file"
            accept={PICTURE_TYPES.join(",")}
            hidden
            tabIndex={-1}
            onChange={(e) => {
              const files = Array.from(e.target.files ?? []);
              e.target.value = "";
              if (files.length > 0) takePicture(files);
            }}
            data-testid="attach-picture-file"
          />
          <DictateButton onText={(text) => setDraft((d) => (d.trim() ? d.trimEnd() + " " + text : text))} />
          <TalkToggle run={run} chat={chat?.id ?? null} onSend={onSend} onStop={onStop} />
          <RealtimeButton onTask={onSend} />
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
        <ContextBar fill={runHere ? run.context : null} />
        <div className="composer-hint">{t("chat.hint")}</div>
        <ModelActivityLine />
        <McpStatusLine />
      </div>
    </section>
  );
}

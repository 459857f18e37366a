// The controls around a code turn: the answer to an open permission or trust question, to the
// agent's question and to its plan, the compaction, side question and sandbox browser preview rows
// (each behind its button), and rewind and fork at a checkpoint.
import { useEffect, useState } from "react";
import { errorText } from "./Forms";
import { call, type Msg } from "./model";
import { useCodeText } from "./texts";
import { useTurnText } from "./turnTexts";
import { useWorkspaceText } from "./workspaceTexts";

type Act = (fn: () => Promise<unknown>) => Promise<void>;

/** The answer buttons of a tool or trust message that waits for the user. */
export function PendingAnswer({ sessionId, msg, act }: { sessionId: string; msg: Msg; act: Act }) {
  const tt = useTurnText();
  const [note, setNote] = useState("");
  const answer = (decision: string) => act(() => call("respond", { id: sessionId, request: msg.id, decision, text: decision === "deny" ? note.trim() : "" }));
  // The core says why it asks ("Why: …" in the user's language); older messages carry no reason.
  const why = (msg.input as { why?: unknown } | null)?.why;
  return (
    <div className="code-pending" data-testid="pending-answer">
      {typeof why === "string" && why && (
        <span className="code-pending-why" data-testid="pending-why">
          {why}
        </span>
      )}
      <button type="button" className="btn btn-small btn-primary" onClick={() => answer("allow")} data-testid="answer-allow">
        {tt("allow")}
      </button>
      <button type="button" className="btn btn-small" onClick={() => answer("always")} data-testid="answer-always">
        {tt("always")}
      </button>
      <input className="input" value={note} placeholder={tt("denyNote")} aria-label={tt("denyNote")} onChange={(e) => setNote(e.target.value)} />
      <button type="button" className="btn btn-small" onClick={() => answer("deny")} data-testid="answer-deny">
        {tt("deny")}
      </button>
    </div>
  );
}

/** The answer to the agent's question (the ask tool): the text goes back as the user's answer. */
export function QuestionAnswer({ sessionId, msg, act }: { sessionId: string; msg: Msg; act: Act }) {
  const tt = useTurnText();
  const [text, setText] = useState("");
  const [sent, setSent] = useState(false);
  const send = () =>
    act(async () => {
      setSent(true);
      try {
        await call("respond", { id: sessionId, request: msg.id, decision: "answer", text });
      } catch (err) {
        setSent(false);
        throw err;
      }
    });
  return (
    <form
      className="code-pending"
      data-testid="question-answer"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <textarea className="input" rows={2} value={text} placeholder={tt("answerHint")} aria-label={tt("answerHint")} onChange={(e) => setText(e.target.value)} disabled={sent} data-testid="question-text" />
      <button type="submit" className="btn btn-small btn-primary" disabled={sent || !text.trim()} data-testid="question-send">
        {tt("sendAnswer")}
      </button>
    </form>
  );
}

/** The approval of a plan in plan mode: each approval moves the session to its mode (edits, ask,
 * auto); anything else asks for changes, with the note as what to change (no note ends the turn). */
export function PlanAnswer({ sessionId, msg, act }: { sessionId: string; msg: Msg; act: Act }) {
  const tt = useTurnText();
  const [note, setNote] = useState("");
  const [sent, setSent] = useState(false);
  const answer = (decision: string) =>
    act(async () => {
      setSent(true);
      try {
        await call("respond", { id: sessionId, request: msg.id, decision, text: note.trim() });
      } catch (err) {
        setSent(false);
        throw err;
      }
    });
  const choices: [string, "planApprove" | "planApproveAsk" | "planApproveAuto"][] = [
    ["approve", "planApprove"],
    ["approve_ask", "planApproveAsk"],
    ["approve_auto", "planApproveAuto"],
  ];
  return (
    <div className="code-pending" data-testid="plan-answer">
      {choices.map(([decision, label], i) => (
        <button key={decision} type="button" className={i === 0 ? "btn btn-small btn-primary" : "btn btn-small"} disabled={sent} onClick={() => void answer(decision)} data-testid={`plan-${decision}`}>
          {tt(label)}
        </button>
      ))}
      <input className="input" value={note} placeholder={tt("planNote")} aria-label={tt("planNote")} onChange={(e) => setNote(e.target.value)} disabled={sent} />
      <button type="button" className="btn btn-small" disabled={sent} onClick={() => void answer("reject")} data-testid="plan-reject">
        {tt("planChanges")}
      </button>
    </div>
  );
}

type Row = "compact" | "side" | "preview";

/** Compaction, side questions and the sandbox browser preview for the open session: three buttons,
 * each opening its own row, so the conversation keeps its room until one is wanted. */
export function TurnBar({ sessionId, busy, canUndoRewind, previewLast, act }: { sessionId: string; busy: boolean; canUndoRewind: boolean; previewLast?: string; act: Act }) {
  const tt = useTurnText();
  const wt = useWorkspaceText();
  const [row, setRow] = useState<Row | null>(null);
  const [focus, setFocus] = useState("");
  const [question, setQuestion] = useState("");
  const [answer, setAnswer] = useState<string | null>(null);
  useEffect(() => setRow(null), [sessionId]);
  const ask = async () => {
    if (!question.trim()) return;
    try {
      const r = await call<{ answer: string }>("side_question", { id: sessionId, text: question });
      setAnswer(r.answer);
      setQuestion("");
    } catch (err) {
      setAnswer(errorText(err));
    }
  };
  const toggle = (which: Row, label: string, testId: string) => (
    <button
      type="button"
      className={"btn btn-small" + (row === which ? " is-active" : "")}
      aria-expanded={row === which}
      aria-controls={`turn-row-${which}`}
      onClick={() => setRow(row === which ? null : which)}
      data-testid={testId}
    >
      {label}
    </button>
  );
  return (
    <div className="code-turn" data-testid="turn-bar">
      <div className="code-turnbar">
        {toggle("compact", tt("compact"), "compact-toggle")}
        {toggle("side", tt("sideQuestion"), "side-toggle")}
        {toggle("preview", wt("openPreview"), "preview-toggle")}
        {canUndoRewind && (
          <button type="button" className="btn btn-small" disabled={busy} onClick={() => act(() => call("undo_rewind", { id: sessionId }))} data-testid="undo-rewind">
            {tt("undoRewind")}
          </button>
        )}
      </div>
      {row === "compact" && (
        <div className="code-turnbar" id="turn-row-compact" data-testid="compact-row">
          <input
            className="input"
            value={focus}
            placeholder={tt("compactFocus")}
            aria-label={tt("compactFocus")}
            onChange={(e) => setFocus(e.target.value)}
            disabled={busy}
            autoFocus
          />
          <button
            type="button"
            className="btn btn-small btn-primary"
            disabled={busy}
            onClick={() =>
              act(() =>
                call("compact", { id: sessionId, instructions: focus }).then(() => {
                  setFocus("");
                  setRow(null);
                }),
              )
            }
            data-testid="compact"
          >
            {tt("compactNow")}
          </button>
        </div>
      )}
      {row === "side" && (
        <div className="code-turnbar" id="turn-row-side" data-testid="side-row">
          <input
            className="input"
            value={question}
            placeholder={tt("sideQuestionHint")}
            aria-label={tt("sideQuestion")}
            onChange={(e) => setQuestion(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && void ask()}
            data-testid="side-question"
            autoFocus
          />
          <button type="button" className="btn btn-small btn-primary" onClick={() => void ask()} disabled={!question.trim()} data-testid="side-ask">
            {tt("ask")}
          </button>
        </div>
      )}
      {row === "side" && answer !== null && (
        <p className="code-side-answer" role="status" data-testid="side-answer">
          {answer}
        </p>
      )}
      {row === "preview" && <PreviewBar last={previewLast} />}
    </div>
  );
}

/** Opens an address (by default the one the agent opened last) in the sandbox browser. */
export function PreviewBar({ last }: { last?: string }) {
  const wt = useWorkspaceText();
  const tt = useTurnText();
  const [url, setUrl] = useState(last ?? "");
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    if (last) setUrl(last);
  }, [last]);
  const open = async () => {
    const address = url.trim();
    if (!address) return;
    try {
      setNote(null);
      await call("open_preview", { url: address });
      setNote(wt("previewOpened", address));
    } catch (err) {
      setNote(errorText(err));
    }
  };
  return (
    <>
      <div className="code-turnbar" id="turn-row-preview" data-testid="preview-bar">
        <input
          className="input"
          value={url}
          placeholder="http://localhost:5173"
          aria-label={wt("previewAddress")}
          onChange={(e) => setUrl(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void open()}
          data-testid="preview-url"
          autoFocus
        />
        <button type="button" className="btn btn-small btn-primary" onClick={() => void open()} disabled={!url.trim()} data-testid="open-preview">
          {tt("open")}
        </button>
      </div>
      {note !== null && (
        <p className="code-muted" role="status" data-testid="preview-note">
          {note}
        </p>
      )}
    </>
  );
}

/** Rewind asks once more, in place, and whether the files go back with the conversation. */
function RewindButton({ onConfirm }: { onConfirm: (files: boolean) => void }) {
  const tt = useTurnText();
  const ct = useCodeText();
  const [asking, setAsking] = useState(false);
  const [files, setFiles] = useState(true);
  if (!asking)
    return (
      <button type="button" className="btn btn-small" onClick={() => (setFiles(true), setAsking(true))} data-testid="rewind">
        {tt("rewind")}
      </button>
    );
  return (
    <span className="code-confirm" role="group">
      <span>{tt(files ? "rewindQuestion" : "rewindKeepFiles")}</span>
      <label className="code-toggle">
        <input type="checkbox" checked={files} onChange={(e) => setFiles(e.target.checked)} data-testid="rewind-files" />
        {tt("rewindFiles")}
      </label>
      <button
        type="button"
        className="btn btn-small btn-danger"
        onClick={() => {
          setAsking(false);
          onConfirm(files);
        }}
        data-testid="rewind-yes"
      >
        {tt("rewind")}
      </button>
      <button type="button" className="btn btn-small" onClick={() => setAsking(false)}>
        {ct("cancel")}
      </button>
    </span>
  );
}

/** Rewind and fork at one checkpoint. `onForked` gets the new session's id. */
export function CheckpointActions({ sessionId, checkpoint, busy, act, onRewound, onForked }: { sessionId: string; checkpoint: string; busy: boolean; act: Act; onRewound: (prompt: string) => void; onForked: (id: string) => void }) {
  const tt = useTurnText();
  if (busy) return null;
  return (
    <>
      <RewindButton onConfirm={(files) => void act(async () => onRewound((await call<{ prompt: string }>("rewind", { id: sessionId, checkpoint, files })).prompt))} />
      <button type="button" className="btn btn-small" onClick={() => act(async () => onForked((await call<{ id: string }>("fork_session", { id: sessionId, checkpoint })).id))} data-testid="fork">
        {tt("fork")}
      </button>
    </>
  );
}

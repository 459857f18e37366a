// One open code session: its header (title, status, mode, effort, model, export, delete), the
// conversation with the agent's steps, the task list, the checkpoints with their changes, the
// project's files, and the composer.
import { useEffect, useState } from "react";
import { ImageIcon } from "../../components/icons";
import { pluralKey, useI18n } from "../../i18n";
import { CodeBlock } from "./CodeBlock";
import { FilesPane } from "./FilesPane";
import { oneOf, useKept } from "./kept";
import { ConfirmButton, errorText, InlineRename } from "./Forms";
import { JobsPane } from "./JobsPane";
import { useJobsText } from "./jobsTexts";
import { call, EFFORTS, MODES, type Checkpoint, type Msg, type OpenSession } from "./model";
import { useCodeText, type CodeText, type CodeTextKey } from "./texts";
import { useStepText } from "./stepTexts";
import { CheckpointActions, PendingAnswer, PlanAnswer, QuestionAnswer, TurnBar } from "./TurnControls";
import { sessionTitle } from "./sessionTitle";
import { useWorkspaceText } from "./workspaceTexts";
import { readChoices, type Choice } from "../../models/choices";
import { RouteOptions } from "../../models/RouteOptions";
import { useModelText } from "../../models/texts";

const TABS = ["conversation", "files", "tasks", "checkpoints", "processes"] as const;
type Tab = (typeof TABS)[number];
const tabOf = oneOf(TABS);

const MODE_LABEL: Record<string, CodeTextKey> = { ask: "modeAsk", edits: "modeEdits", plan: "modePlan", auto: "modeAuto" };
const EFFORT_LABEL: Record<string, CodeTextKey> = { low: "effortLow", medium: "effortMedium", high: "effortHigh", xhigh: "effortXhigh", ultra: "effortUltra" };
const STATE_LABEL: Record<string, CodeTextKey> = {
  idle: "idle",
  running: "running",
  waiting: "waiting",
  asking: "asking",
  permission: "permission",
  plan: "plan",
};

function inputSummary(input: unknown): string {
  if (!input || typeof input !== "object") return "";
  const o = input as Record<string, unknown>;
  for (const k of ["path", "pattern", "url", "query", "description", "body"]) {
    if (typeof o[k] === "string") return (o[k] as string).split("\n")[0];
  }
  return "";
}

type Act = (fn: () => Promise<unknown>) => Promise<void>;

function Message({ msg, ct, sessionId, act }: { msg: Msg; ct: CodeText; sessionId: string; act: Act }) {
  const { locale } = useI18n();
  const st = useStepText();
  switch (msg.kind) {
    case "user":
      return (
        <div className="code-msg code-msg-user">
          {msg.image?.startsWith("data:image/") && <img className="code-msg-image" src={msg.image} alt="" data-testid="msg-image" />}
          {msg.text}
        </div>
      );
    case "assistant":
      return <div className="code-msg code-msg-assistant">{msg.text}</div>;
    case "tool":
      return (
        <>
        <details className={`code-msg code-msg-tool code-state-${msg.state || "none"}`}>
          <summary>
            <strong>{msg.tool}</strong> <code>{inputSummary(msg.input)}</code>
            {msg.state && <span className="code-pill">{st.state(msg.state)}</span>}
          </summary>
          {msg.diff ? <CodeBlock code={msg.diff} language="diff" /> : msg.output ? <pre className="code-output">{st.said(msg.said, msg.output)}</pre> : null}
          {msg.tool === "trust" && typeof (msg.input as { body?: unknown } | null)?.body === "string" && <p>{(msg.input as { body: string }).body}</p>}
        </details>
        {msg.state === "pending" && <PendingAnswer sessionId={sessionId} msg={msg} act={act} />}
        </>
      );
    case "changes": {
      const files = (msg.input as { files?: { path: string; status: string; add: number; del: number }[] } | null)?.files ?? [];
      return (
        <div className="code-msg code-msg-changes">
          <strong>{ct(pluralKey(locale, files.length, "changesOne", "changes"), files.length)}</strong>
          <ul>
            {files.map((f) => (
              <li key={f.path}>
                <code>{f.status}</code> {f.path} <span className="code-add">+{f.add}</span> <span className="code-del">−{f.del}</span>
              </li>
            ))}
          </ul>
        </div>
      );
    }
    case "question":
    case "plan":
      return (
        <div className={`code-msg code-msg-${msg.kind}`}>
          <p>{msg.text}</p>
          {msg.output && <p className="code-muted">{msg.output}</p>}
          {msg.state && <span className="code-pill">{st.state(msg.state)}</span>}
          {msg.state === "pending" && msg.kind === "question" && <QuestionAnswer sessionId={sessionId} msg={msg} act={act} />}
          {msg.state === "pending" && msg.kind === "plan" && <PlanAnswer sessionId={sessionId} msg={msg} act={act} />}
        </div>
      );
    case "error":
      return <div className="code-msg code-msg-error">{st.said(msg.said, msg.text)}</div>;
    default:
      return <div className="code-msg code-msg-note">{st.said(msg.said, msg.text)}</div>;
  }
}

function Checkpoints({ id, checkpoints, ct, busy, act, onRewound, onOpenSession }: { id: string; checkpoints: Checkpoint[]; ct: CodeText; busy: boolean; act: Act; onRewound: (prompt: string) => void; onOpenSession: (id: string) => void }) {
  const { locale } = useI18n();
  const [diff, setDiff] = useState<Record<string, string>>({});
  if (checkpoints.length === 0) return <p className="code-muted">{ct("noCheckpoints")}</p>;
  const show = async (checkpoint: string) => {
    try {
      const r = await call<{ diff: string }>("turn_diff", { id, checkpoint });
      setDiff((d) => ({ ...d, [checkpoint]: r.diff }));
    } catch (err) {
      setDiff((d) => ({ ...d, [checkpoint]: errorText(err) }));
    }
  };
  return (
    <ol className="code-checkpoints">
      {[...checkpoints].reverse().map((c) => (
        <li key={c.id}>
          <div className="code-cp-head">
            <strong>{c.label || c.id}</strong>
            <span className="code-muted">{new Date(c.ts).toLocaleString(locale, { dateStyle: "short", timeStyle: "short" })}</span>
            <span className="code-muted">{ct(pluralKey(locale, c.changed.length, "changesOne", "changes"), c.changed.length)}</span>
            <button type="button" className="btn btn-small" onClick={() => show(c.id)}>
              {ct("turnDiff")}
            </button>
            <CheckpointActions sessionId={id} checkpoint={c.id} busy={busy} act={act} onRewound={(p) => (onRewound(p), onOpenSession(id))} onForked={onOpenSession} />
          </div>
          {diff[c.id] !== undefined && <CodeBlock code={diff[c.id]} language="diff" />}
        </li>
      ))}
    </ol>
  );
}

/** A picture file as a data URL, or null for a file that is no picture. */
export function readPicture(file: File): Promise<string | null> {
  if (!file.type.startsWith("image/")) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === "string" && reader.result.startsWith("data:image/") ? reader.result : null);
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/markdown" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function SessionPane({ open, filesRefresh, onFilesChanged, onDeleted, onOpenSession = () => undefined }: { open: OpenSession; filesRefresh: number; onFilesChanged: () => void; onDeleted: () => void; onOpenSession?: (id: string) => void }) {
  const ct = useCodeText();
  const { t, locale } = useI18n();
  const { session, thought } = open;
  // Each session opens on the tab it was left on (its files with an edit, say).
  const [kept, setTab] = useKept<Tab>(`sessionTab:${session.id}`, "conversation", tabOf);
  const tab = kept ?? "conversation";
  const jt = useJobsText();
  const [prompt, setPrompt] = useState("");
  // A picture the next message carries (a data URL), from the attach button, a paste or a drop.
  const [image, setImage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const wt = useWorkspaceText();
  const [models, setModels] = useState<Choice[]>([]);
  const mt = useModelText();
  const [typedModel, setTypedModel] = useState("");
  const busy = session.status !== "idle" && session.status !== "";

  useEffect(() => {
    setError(null);
    setNote(null);
    setImage(null);
  }, [session.id]);
  useEffect(() => {
    if (!busy) setNote(null);
  }, [busy]);
  useEffect(() => {
    // The same choices as the chat's menu, in the coding flavour; "Automatic" is the empty id.
    call<unknown>("models").then(
      (m) => setModels(readChoices(m, "code").models),
      () => setModels([]),
    );
  }, []);

  const act = async (fn: () => Promise<unknown>) => {
    try {
      setError(null);
      await fn();
    } catch (err) {
      setError(errorText(err));
    }
  };

  // While a turn runs, the composer's text steers it (taken between its steps).
  // A message may be a picture alone; steering notes are text only.
  const send = () =>
    act(async () => {
      if (busy) {
        if (!prompt.trim()) return;
        await call("steer", { id: session.id, text: prompt });
        setNote(wt("steered"));
      } else {
        if (!prompt.trim() && !image) return;
        await call("send", image ? { id: session.id, prompt, image } : { id: session.id, prompt });
        setImage(null);
      }
      setPrompt("");
    });

  const attach = (files: FileList | null | undefined) => {
    const file = files ? Array.from(files).find((f) => f.type.startsWith("image/")) ?? files[0] : undefined;
    if (!file) return false;
    void act(async () => {
      const url = await readPicture(file);
      if (!url) throw new Error(ct("notAPicture", file.name));
      setImage(url);
    });
    return true;
  };

  const tabs: [Tab, CodeTextKey][] = [
    ["conversation", "conversation"],
    ["files", "files"],
    ["tasks", "tasks"],
    ["checkpoints", "checkpoints"],
  ];

  return (
    <div className="code-session" data-testid="code-session">
      <div className="code-session-head">
        <InlineRename value={sessionTitle(t, session.title, session.id)} label={ct("rename")} onSave={(title) => act(() => call("rename_session", { id: session.id, title }))} testId="session-title" />
        <span className={`pill pill-${busy ? "running" : "muted"}`} data-testid="session-status">
          {ct(STATE_LABEL[session.status] ?? "idle")}
        </span>
        {thought && <span className="code-thought">{thought}</span>}
        {open.preview && (
          <span className="code-preview" data-testid="session-preview">
            {ct("preview", open.preview)}
          </span>
        )}
        <span className="code-spacer" />
        <button
          type="button"
          className="btn btn-small"
          onClick={() => act(async () => download(`${session.title || session.id}.md`, (await call<{ markdown: string }>("export_session", { id: session.id })).markdown))}
          data-testid="export-session"
        >
          {ct("exportMarkdown")}
        </button>
        <ConfirmButton label={ct("delete")} question={ct("deleteSession")} onConfirm={() => act(async () => (await call("delete_session", { id: session.id }), onDeleted()))} testId="delete-session" />
      </div>
      <div className="code-session-settings" data-testid="session-settings">
        <label className="code-field">
          <span>{ct("mode")}</span>
          <select className="input code-select" value={session.mode} onChange={(e) => act(() => call("set_mode", { id: session.id, mode: e.target.value }))} data-testid="session-mode">
            {MODES.map((m) => (
              <option key={m} value={m}>
                {ct(MODE_LABEL[m])}
              </option>
            ))}
          </select>
        </label>
        <label className="code-field">
          <span>{ct("effort")}</span>
          <select className="input code-select" value={session.effort || "medium"} onChange={(e) => act(() => call("set_effort", { id: session.id, effort: e.target.value }))} data-testid="session-effort">
            {EFFORTS.map((e) => (
              <option key={e} value={e}>
                {ct(EFFORT_LABEL[e])}
              </option>
            ))}
          </select>
        </label>
        <label className="code-field">
          <span>{ct("model")}</span>
          <select
            className="input code-select code-model-pick"
            value={session.model === "auto" ? "" : session.model}
            onChange={(e) => act(() => call("set_model", { id: session.id, model: e.target.value }))}
            data-testid="session-model"
          >
            {!models.some((m) => m.id === "") && <option value="">{ct("modelAuto")}</option>}
            {session.model && session.model !== "auto" && !models.some((m) => m.id === session.model) && <option value={session.model}>{session.model}</option>}
            <RouteOptions choices={models} />
          </select>
        </label>
        <form
          className="code-field"
          onSubmit={(e) => {
            e.preventDefault();
            if (!typedModel.trim()) return;
            void act(async () => {
              await call("set_model", { id: session.id, model: typedModel.trim() });
              setTypedModel("");
            });
          }}
        >
          <label className="code-field">
            <span>{mt("modelTyped")}</span>
            <input className="input code-model" placeholder="openai/gpt-4.1" value={typedModel} onChange={(e) => setTypedModel(e.target.value)} spellCheck={false} data-testid="session-model-typed" />
          </label>
        </form>
        {session.stats && (
          <span className="code-stats code-muted">
            {ct(pluralKey(locale, session.stats.requests, "tokensOne", "tokens"), session.stats.requests, session.stats.tokens)}
            {session.stats.last_model && ` · ${session.stats.last_model}`}
          </span>
        )}
      </div>
      <div className="code-tabs" role="tablist">
        {tabs.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? "code-tab code-tab-on" : "code-tab"} onClick={() => setTab(id)} data-tab={id}>
            {ct(label)}
            {id === "tasks" && session.todos.length > 0 && ` (${session.todos.length})`}
          </button>
        ))}
        <button type="button" role="tab" aria-selected={tab === "processes"} className={tab === "processes" ? "code-tab code-tab-on" : "code-tab"} onClick={() => setTab("processes")} data-tab="processes">
          {jt("processes")}
        </button>
      </div>
      <div className="code-tab-body">
        {tab === "conversation" && (
          <div className="code-messages" data-testid="messages">
            {session.messages.length === 0 && <p className="code-muted">{ct("noMessages")}</p>}
            {session.messages.map((m) => (
              <Message key={m.id} msg={m} ct={ct} sessionId={session.id} act={act} />
            ))}
          </div>
        )}
        {tab === "files" && <FilesPane folder={session.folder} refresh={filesRefresh} onChanged={onFilesChanged} />}
        {tab === "tasks" &&
          (session.todos.length === 0 ? (
            <p className="code-muted">{ct("noTasks")}</p>
          ) : (
            <ul className="code-todos">
              {session.todos.map((t, i) => (
                <li key={i} className={`code-todo code-todo-${t.status}`}>
                  <span aria-hidden="true">{t.status === "completed" ? "☑" : t.status === "in_progress" ? "▸" : "☐"}</span> {t.text}
                </li>
              ))}
            </ul>
          ))}
        {tab === "checkpoints" && <Checkpoints id={session.id} checkpoints={session.checkpoints} ct={ct} busy={busy} act={act} onRewound={setPrompt} onOpenSession={onOpenSession} />}
        {tab === "processes" && <JobsPane session={session.id} />}
      </div>
      {error && (
        <p className="code-error" role="alert" data-testid="session-error">
          {error}
        </p>
      )}
      <TurnBar sessionId={session.id} busy={busy} canUndoRewind={session.can_undo_rewind} previewLast={open.preview} act={act} />
      {note && (
        <p className="code-muted" role="status" data-testid="session-note">
          {note}
        </p>
      )}
      {image && (
        <div className="code-attached" data-testid="code-attached">
          <img src={image} alt={ct("attachedPicture")} />
          <button type="button" className="btn btn-small" onClick={() => setImage(null)} aria-label={ct("removePicture")} data-testid="code-remove-image">
            ×
          </button>
        </div>
      )}
      <div
        className="code-composer"
        onDragOver={(e) => {
          if (Array.from(e.dataTransfer?.types ?? []).includes("Files")) e.preventDefault();
        }}
        onDrop={(e) => {
          if (!e.dataTransfer?.files?.length) return;
          e.preventDefault();
          attach(e.dataTransfer.files);
        }}
      >
        <textarea
          className="input"
          value={prompt}
          placeholder={busy ? wt("steerHint") : ct("composer")}
          aria-label={busy ? wt("steerHint") : ct("composer")}
          rows={2}
          onChange={(e) => setPrompt(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
          onPaste={(e) => {
            const pictures = Array.from(e.clipboardData?.files ?? []).filter((f) => f.type.startsWith("image/"));
            if (pictures.length && attach(e.clipboardData.files)) e.preventDefault();
          }}
          data-testid="code-prompt"
        />
        {!busy && (
          <label className="btn" title={ct("attachPicture")} aria-label={ct("attachPicture")}>
            <ImageIcon size={16} />
            <input
              type="file"
              accept="image/*"
              hidden
              onChange={(e) => {
                attach(e.target.files);
                e.target.value = "";
              }}
              data-testid="code-attach"
            />
          </label>
        )}
        {busy ? (
          <>
            <button type="button" className="btn" onClick={send} disabled={!prompt.trim()} data-testid="code-steer">
              {wt("steer")}
            </button>
            <button type="button" className="btn" onClick={() => act(() => call("cancel", { id: session.id }))}>
              {ct("stop")}
            </button>
          </>
        ) : (
          <button type="button" className="btn btn-primary" onClick={send} disabled={!prompt.trim() && !image} data-testid="code-send">
            {ct("send")}
          </button>
        )}
      </div>
    </div>
  );
}

// The code surface: project folders in the sandbox with their sessions on the left; on the right a
// folder's files and sessions, or an open session. Everything goes through `code_call`; the
// core's "code-event" keeps lists and the open session current while a turn runs.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { isUnavailable } from "../api/bridge";
import * as api from "../api/commands";
import { onCodeEvent } from "../api/subscriptions";
import { EmptyState, Spinner, Unavailable } from "../components/States";
import { CodeIcon, FolderIcon, PlusIcon, StopIcon } from "../components/icons";
import { pluralKey, useI18n } from "../i18n";
import { drafts, type DraftKeeper } from "./code/drafts";
import { FilesPane } from "./code/FilesPane";
import { oneOf, readKept, useKept, writeKept } from "./code/kept";
import { GitPanel } from "./code/GitPanel";
import { McpList } from "./code/McpList";
import { StagedFiles } from "./code/StagedFiles";
import { TerminalPane } from "./code/TerminalPane";
import { useWorkspaceText } from "./code/workspaceTexts";
import { CloneForm, ConfirmButton, errorText, InlineRename, NewFolderForm } from "./code/Forms";
import { applyToList, applyToOpen, call, type Damaged, type Folder, type OpenSession, type Session, type SessionSummary, type StagedFile } from "./code/model";
import { ProjectSettings } from "./code/ProjectSettings";
import { SessionPane } from "./code/SessionPane";
import { sessionTitle } from "./code/sessionTitle";
import { useCodeText } from "./code/texts";
import "./code/code.css";

const FOLDER_TABS = ["overview", "project", "git", "terminal", "mcp", "export"] as const;
type FolderTab = (typeof FOLDER_TABS)[number];
const folderTab = oneOf(FOLDER_TABS);

type Loading<T> = { state: "loading" } | { state: "ready"; data: T } | { state: "unavailable" } | { state: "error"; message: string };

function loadingOf<T>(p: Promise<T>, set: (v: Loading<T>) => void) {
  p.then(
    (data) => set({ state: "ready", data }),
    (err) => set(isUnavailable(err) ? { state: "unavailable" } : { state: "error", message: errorText(err) }),
  );
}

function FolderPane({ name, refresh, onFilesChanged, sessions, onOpen, onNewSession, onRenamed, onDeleted }: {
  name: string;
  refresh: number;
  onFilesChanged: () => void;
  sessions: SessionSummary[];
  onOpen: (id: string) => void;
  onNewSession: () => void;
  onRenamed: (to: string) => void;
  onDeleted: () => void;
}) {
  const ct = useCodeText();
  const { locale, t } = useI18n();
  const [error, setError] = useState<string | null>(null);
  const [staged, setStaged] = useState<StagedFile | null>(null);
  const [exported, setExported] = useState<string | null>(null);
  const wt = useWorkspaceText();
  const [kept, setTab] = useKept<FolderTab>(`folderTab:${name}`, "overview", folderTab);
  const tab = kept ?? "overview";
  useEffect(() => {
    setError(null);
    setStaged(null);
    setExported(null);
  }, [name]);
  const act = async (fn: () => Promise<void>) => {
    try {
      setError(null);
      await fn();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <div className="code-folder" data-testid="folder-pane">
      <div className="code-session-head">
        <FolderIcon size={16} />
        <InlineRename value={name} label={ct("renameFolder", name)} onSave={(to) => act(async () => onRenamed((await call<{ name: string }>("rename_folder", { name, to })).name))} testId="folder-title" />
        <span className="code-spacer" />
        <button type="button" className="btn btn-primary btn-small" onClick={onNewSession} data-testid="new-session">
          <PlusIcon size={14} /> {ct("startSession")}
        </button>
        <button type="button" className="btn btn-small" onClick={() => act(async () => setStaged(await call<StagedFile>("export_folder", { name })))} data-testid="export-folder">
          {ct("exportZip")}
        </button>
        <ConfirmButton label={ct("delete")} question={ct("deleteFolder", name)} onConfirm={() => act(async () => (await call("delete_folder", { name }), onDeleted()))} testId="delete-folder" />
      </div>
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      {staged && (
        <div className="notice" data-testid="staged-export">
          <span>{staged.is_blocked ? staged.block_reason : ct("staged", staged.filename)}</span>
          {!staged.is_blocked && (
            <button
              type="button"
              className="btn btn-small btn-primary"
              onClick={() =>
                act(async () => {
                  const r = (await api.approveAndExportFile({ stagedId: staged.id })) as { exported_path?: string };
                  setExported(r?.exported_path ?? "");
                  setStaged(null);
                })
              }
            >
              {ct("approve")}
            </button>
          )}
          <button type="button" className="btn btn-small" onClick={() => act(async () => (await api.rejectStagedFile({ stagedId: staged.id }), setStaged(null)))}>
            {ct("reject")}
          </button>
        </div>
      )}
      {exported !== null && <p className="code-muted">{ct("exported", exported)}</p>}
      <div className="code-tabs" role="tablist">
        {(["overview", "project"] as const).map((id) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? "code-tab code-tab-on" : "code-tab"} onClick={() => setTab(id)} data-tab={id}>
            {ct(id === "overview" ? "overview" : "projectTab")}
          </button>
        ))}
        {(["git", "terminal", "mcp", "export"] as const).map((id) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? "code-tab code-tab-on" : "code-tab"} onClick={() => setTab(id)} data-tab={id}>
            {wt(id === "git" ? "gitTab" : id === "terminal" ? "terminalTab" : id === "mcp" ? "mcpTab" : "exportTab")}
          </button>
        ))}
      </div>
      {tab === "git" ? (
        <GitPanel folder={name} />
      ) : tab === "terminal" ? (
        <TerminalPane folder={name} />
      ) : tab === "mcp" ? (
        <McpList folder={name} />
      ) : tab === "export" ? (
        <StagedFiles folder={name} />
      ) : tab === "project" ? (
        <ProjectSettings folder={name} />
      ) : (
        <>
          <h3 className="code-subhead">{ct("sessions")}</h3>
          {sessions.length === 0 ? (
            <p className="code-muted">{ct("noSessions")}</p>
          ) : (
            <ul className="rows code-rows">
              {sessions.map((s) => (
                <li key={s.id} className="row">
                  <button type="button" className="row-main code-row-button" onClick={() => onOpen(s.id)} data-session={s.id}>
                    <span className="row-title">{sessionTitle(t, s.title, s.id)}</span>
                    <span className="row-sub">{new Date(s.updated).toLocaleString(locale, { dateStyle: "short", timeStyle: "short" })}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
          <h3 className="code-subhead">{ct("files")}</h3>
          <FilesPane folder={name} refresh={refresh} onChanged={onFilesChanged} />
        </>
      )}
    </div>
  );
}

// The program keeps the page's drafts: each change goes to it, and it gives back what was kept at a
// quit or a crash.
const programKeeper: DraftKeeper = {
  list: () => api.listCodeDrafts(),
  save: (folder, path, d) => api.saveCodeDraft({ folder, path, text: d.text, base: d.base }),
  drop: (folder, path) => api.dropCodeDraft({ folder, path }),
};

export default function CodeView() {
  const { t, locale } = useI18n();
  const ct = useCodeText();
  const [folders, setFolders] = useState<Loading<Folder[]>>({ state: "loading" });
  const [sessions, setSessions] = useState<Loading<SessionSummary[]>>({ state: "loading" });
  const [damaged, setDamaged] = useState<Damaged[]>([]);
  // The folder and session shown last come back with the view (from the chat, or after a reload).
  const [folder, setFolder] = useKept<string>("folder", null);
  const [open, setOpen] = useState<OpenSession | null>(null);
  const restoring = useRef(readKept("session"));
  const [form, setForm] = useState<"folder" | "clone" | null>(null);
  const [filesRefresh, setFilesRefresh] = useState(0);
  const [error, setError] = useState<string | null>(null);

  const loadFolders = useCallback(() => loadingOf(call<Folder[]>("folders"), setFolders), []);
  const loadSessions = useCallback(() => loadingOf(call<SessionSummary[]>("sessions"), setSessions), []);
  useEffect(() => {
    drafts.keepWith(programKeeper);
    void drafts.restore();
  }, []);
  useEffect(() => {
    loadFolders();
    loadSessions();
    call<Damaged[]>("damaged_sessions").then((d) => setDamaged(Array.isArray(d) ? d : []), () => undefined);
  }, [loadFolders, loadSessions]);

  const openSession = useCallback(
    async (id: string, quiet = false) => {
      try {
        const session = await call<Session>("get_session", { id });
        // Read again (a turn ended): the page the agent opened stays named.
        setOpen((prev) => ({ session, thought: "", preview: prev?.session.id === id ? prev.preview : undefined }));
        setFolder(session.folder);
        setError(null);
      } catch (err) {
        // A kept session that is gone is simply not opened again.
        if (quiet) writeKept("session", null);
        else setError(errorText(err));
      }
    },
    [setFolder],
  );
  useEffect(() => {
    const id = restoring.current;
    if (id) void openSession(id, true).finally(() => (restoring.current = null));
  }, [openSession]);
  const openId = open?.session.id ?? null;
  useEffect(() => {
    if (restoring.current && !openId) return;
    writeKept("session", openId);
  }, [openId]);
  // The same emergency stop as the chat's: every agent, code turn and sandbox process.
  const stopAll = () => void api.emergencyStop().catch((err) => setError(errorText(err)));

  useEffect(
    () =>
      onCodeEvent((ev) => {
        setSessions((s) => (s.state === "ready" ? { state: "ready", data: applyToList(s.data, ev) } : s));
        if (ev.kind === "files") setFilesRefresh((n) => n + 1);
        setOpen((o) => {
          if (!o) return o;
          if (ev.kind === "removed" && ev.session === o.session.id) return null;
          const next = applyToOpen(o, ev);
          if (next === null) {
            void openSession(o.session.id);
            return o;
          }
          return next;
        });
      }),
    [openSession],
  );

  const sessionList = sessions.state === "ready" ? sessions.data : [];
  // Folders from the sandbox's listing, and those that only sessions name (no sandbox yet).
  const folderNames = useMemo(() => {
    const names = folders.state === "ready" ? folders.data.map((f) => f.name) : [];
    for (const s of sessionList) if (!names.includes(s.folder)) names.push(s.folder);
    return names;
  }, [folders, sessionList]);

  // A kept folder that is gone (deleted elsewhere) is not shown again, once both lists have answered.
  const checkedKept = useRef(false);
  useEffect(() => {
    if (checkedKept.current || folders.state !== "ready" || sessions.state !== "ready") return;
    checkedKept.current = true;
    if (folder && !folderNames.includes(folder)) setFolder(null);
  }, [folders.state, sessions.state, folder, folderNames, setFolder]);

  const newSession = async (name: string) => {
    try {
      const s = await call<Session>("new_session", { folder: name });
      setOpen({ session: { ...s, status: "idle", can_undo_rewind: false }, thought: "" });
      setFolder(name);
      loadSessions();
    } catch (err) {
      setError(errorText(err));
    }
  };

  const created = (name: string) => {
    setForm(null);
    setFolder(name);
    setOpen(null);
    loadFolders();
  };

  if (folders.state === "unavailable" && sessions.state === "unavailable")
    return (
      <section className="page" aria-label={t("surface.code")} data-testid="code-view">
        <header className="page-head">
          <h1>{t("code.title")}</h1>
        </header>
        <div className="page-body">
          <Unavailable command="code_call" />
        </div>
      </section>
    );

  const firstRun = folders.state === "ready" && folders.data.length === 0 && sessionList.length === 0;

  let main;
  if (form === "folder") main = <NewFolderForm onDone={created} onCancel={() => setForm(null)} />;
  else if (form === "clone") main = <CloneForm onDone={created} onCancel={() => setForm(null)} />;
  else if (open)
    main = (
      <SessionPane
        open={open}
        filesRefresh={filesRefresh}
        onFilesChanged={() => setFilesRefresh((n) => n + 1)}
        onOpenSession={(id) => void openSession(id)}
        onDeleted={() => {
          setOpen(null);
          loadSessions();
        }}
      />
    );
  else if (folder)
    main = (
      <FolderPane
        name={folder}
        refresh={filesRefresh}
        onFilesChanged={() => setFilesRefresh((n) => n + 1)}
        sessions={sessionList.filter((s) => s.folder === folder)}
        onOpen={openSession}
        onNewSession={() => newSession(folder)}
        onRenamed={(to) => {
          drafts.renameFolder(folder, to);
          writeKept(`open:${to}`, readKept(`open:${folder}`));
          setFolder(to);
          loadFolders();
          loadSessions();
        }}
        onDeleted={() => {
          drafts.dropFolder(folder);
          setFolder(null);
          loadFolders();
          loadSessions();
        }}
      />
    );
  else if (firstRun)
    main = (
      <EmptyState icon={<CodeIcon size={26} />} title={ct("firstTitle")} body={ct("firstBody")}>
        <NewFolderForm onDone={created} large />
      </EmptyState>
    );
  else main = <EmptyState icon={<CodeIcon size={26} />} title={t("code.emptyTitle")} body={t("code.emptyBody")} />;

  return (
    <section className="page code-page" aria-label={t("surface.code")} data-testid="code-view">
      <header className="page-head code-head">
        <h1>{t("code.title")}</h1>
        <span className="code-spacer" />
        <button type="button" className="btn btn-small" onClick={() => (setForm("folder"), setOpen(null))} data-testid="open-new-folder">
          <PlusIcon size={14} /> {ct("newFolder")}
        </button>
        <button type="button" className="btn btn-small" onClick={() => (setForm("clone"), setOpen(null))} data-testid="open-clone">
          {ct("clone")}
        </button>
        <button type="button" className="btn btn-small" onClick={() => (loadFolders(), loadSessions())} data-testid="code-refresh">
          {ct("refresh")}
        </button>
        <span className="code-head-sep" aria-hidden="true" />
        <button type="button" className="btn btn-small code-stop-all" onClick={stopAll} title={t("agent.emergencyStop")} data-testid="code-emergency-stop">
          <StopIcon size={14} /> {t("agent.emergencyStop")}
        </button>
      </header>
      {damaged.length > 0 && (
        <div className="notice notice-error code-banner" role="alert" data-testid="damaged-sessions">
          {ct(pluralKey(locale, damaged.length, "damagedOne", "damaged"), damaged.length, damaged.map((d) => d.copy || d.file).join(", "))}
        </div>
      )}
      {folders.state === "error" && (
        <div className="notice code-banner" data-testid="folders-error">
          {folders.message}
        </div>
      )}
      {error && (
        <div className="notice notice-error code-banner" role="alert">
          {error}
        </div>
      )}
      <div className="code-layout">
        <nav className="code-side" aria-label={ct("projects")} data-testid="code-folders">
          <h2 className="code-subhead">{ct("projects")}</h2>
          {folders.state === "loading" && <Spinner />}
          <ul className="code-folder-list">
            {folderNames.map((name) => {
              const mine = sessionList.filter((s) => s.folder === name);
              const info = folders.state === "ready" ? folders.data.find((f) => f.name === name) : undefined;
              return (
                <li key={name}>
                  <button
                    type="button"
                    className={folder === name && !open ? "code-folder-item code-folder-on" : "code-folder-item"}
                    onClick={() => (setFolder(name), setOpen(null), setForm(null))}
                    data-folder={name}
                  >
                    <FolderIcon size={14} />
                    <span className="code-folder-name">{name}</span>
                    {info?.branch && <span className="code-pill">{info.branch}</span>}
                  </button>
                  {mine.length > 0 && (
                    <ul className="code-session-list">
                      {mine.map((s) => (
                        <li key={s.id}>
                          <button
                            type="button"
                            className={open?.session.id === s.id ? "code-session-item code-folder-on" : "code-session-item"}
                            onClick={() => (setForm(null), void openSession(s.id))}
                            data-session={s.id}
                          >
                            <span className={s.status !== "idle" ? "code-dot code-dot-busy" : "code-dot"} aria-hidden="true" />
                            <span>{sessionTitle(t, s.title, s.id)}</span>
                          </button>
                        </li>
                      ))}
                    </ul>
                  )}
                </li>
              );
            })}
          </ul>
        </nav>
        <div className="code-main">{main}</div>
      </div>
    </section>
  );
}

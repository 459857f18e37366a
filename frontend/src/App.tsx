import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { isUnavailable } from "./api/bridge";
import * as api from "./api/commands";
import { onAgentEvent, onCloudEvent, onDesktopEvent, onHeartbeatEvent } from "./api/subscriptions";
import type { Project, StoredChat, StoredTurn } from "./api/types";
import { historyOf, makeChat, newChatId, newTurnId, replaceLastTurn, sortChats, takeDiskChats, upsertChat, withTurn } from "./chat/chats";
import { answerRun, applyAgentEvent, idleRun, isBusy, isEnd, startRun, type RunState } from "./chat/run";
import { heartbeatHolding, WAIT_LOOK_MS, type TaskStart, type Waiting } from "./chat/queue";
import { ConnectionBanner } from "./components/Banner";
import { CloudPrompts } from "./components/CloudPrompts";
import { DesktopPanel, type Dock } from "./components/DesktopPanel";
import { installHoverHelp } from "./components/hoverHelp";
import { ViewBoundary } from "./components/ErrorBoundary";
import { ProjectsDialog } from "./components/ProjectsDialog";
import { LocalOnlyBanner, RootAsks } from "./components/RootAskDialog";
import { Sidebar, type MainView } from "./components/Sidebar";
import { Spinner } from "./components/States";
import { StopBanner } from "./components/StopBanner";
import { McpDamageNotices } from "./components/McpDamage";
import { StoreNotices } from "./components/StoreNotices";
import { QuitQuestion } from "./components/QuitQuestion";
import { TitleBar } from "./components/TitleBar";
import { I18nContext, makeI18n, resolveLanguage } from "./i18n";
import { requestCloudAction, useDeepLinks, type LinkRoute } from "./settings/deepLinks";
import { SettingsView, type TabId } from "./settings/SettingsView";
import { effectiveShortcuts, pressed } from "./state/hotkeys";
import { SettingsProvider, useSettings } from "./state/settings";
import { loadSurface, safeLocalStorage, saveSurface, type Surface } from "./state/surface";
import { applyTheme, effectiveTheme, systemPrefersDark } from "./state/theme";
import { ChatView } from "./views/ChatView";
import { LogWatch } from "./chat/LogWatch";
import { HeartbeatsView } from "./views/HeartbeatsView";
import { TasksView } from "./views/TasksView";

const CodeView = lazy(() => import("./views/CodeView"));

declare global {
  interface Window {
    __VELK_BOOT__?: boolean;
  }
}

export function App() {
  return (
    <SettingsProvider>
      <Shell />
    </SettingsProvider>
  );
}

function useSystemDark(): boolean {
  const [dark, setDark] = useState(() => systemPrefersDark(window));
  useEffect(() => {
    const mq = window.matchMedia?.("(prefers-color-scheme: dark)");
    if (!mq) return;
    const on = (e: MediaQueryListEvent) => setDark(e.matches);
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, []);
  return dark;
}

/** What the desktop reports of the agent's own work on it: a click, a move of the pointer,
 *  typing, scrolling, a gesture. */
const AGENT_AT_THE_DESKTOP = new Set(["action", "pointer", "typing", "scroll", "gesture"]);

function Shell() {
  const { current: settings, languageInfo, settled, reload: reloadSettings } = useSettings();
  // The first paint waits for the language and theme (briefly), so the page does not flash in
  // the wrong language or colours.
  const [waited, setWaited] = useState(false);
  useEffect(() => {
    const timer = window.setTimeout(() => setWaited(true), 1500);
    return () => window.clearTimeout(timer);
  }, []);
  const lang = resolveLanguage(settings?.language, languageInfo?.resolved, navigator.language);
  const i18n = useMemo(() => makeI18n(lang), [lang]);
  const { t } = i18n;
  const systemDark = useSystemDark();
  const theme = effectiveTheme(settings?.ui_theme, systemDark);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);
  useEffect(() => applyTheme(document.documentElement, theme), [theme]);

  const [surface, setSurfaceState] = useState<Surface>(() => loadSurface(safeLocalStorage()));
  const setSurface = useCallback((s: Surface) => {
    saveSurface(safeLocalStorage(), s);
    setSurfaceState(s);
  }, []);
  const [view, setView] = useState<MainView>("main");
  const [settingsTab, setSettingsTab] = useState<TabId | null>(null);
  // Links of the program's own scheme open the place they name.
  const [linkNotice, setLinkNotice] = useState<string | null>(null);
  const openLink = useCallback((route: LinkRoute) => {
    if (route.kind === "cloud") {
      setSettingsTab("cloud");
      requestCloudAction(route.action);
    } else if (route.kind === "settings") {
      setSettingsTab(route.tab);
    } else {
      setLinkNotice(route.link);
    }
  }, []);
  useDeepLinks(openLink);
  const boot = window.__VELK_BOOT__ === true;
  const [desktopOpen, setDesktopOpen] = useState(boot);
  const [dock, setDock] = useState<Dock>("right");
  // `desktop_auto_show`: the live desktop opens as soon as the agent works on it.
  const autoShow = settings?.desktop_auto_show === true;
  useEffect(() => {
    if (!autoShow) return;
    return onDesktopEvent((e) => {
      if (AGENT_AT_THE_DESKTOP.has(String(e.kind))) setDesktopOpen(true);
    });
  }, [autoShow]);
  // `hover_help`: the controls' help texts show on hover only while it is on (on until the
  // settings say otherwise).
  const hoverHelp = useRef(true);
  hoverHelp.current = settings?.hover_help !== false;
  useEffect(() => installHoverHelp(document, () => hoverHelp.current), []);

  // Projects
  const [projects, setProjects] = useState<Project[]>([]);
  const [project, setProject] = useState("default");
  const [managingProjects, setManagingProjects] = useState(false);
  const loadProjects = useCallback(async (): Promise<Project[]> => {
    const list = await api.listProjects();
    if (!Array.isArray(list)) return [];
    setProjects(list);
    return list;
  }, []);
  useEffect(() => {
    loadProjects().then(
      (list) => {
        const active = list.find((p) => p.active) ?? list.find((p) => p.is_default);
        if (active) setProject(active.id);
      },
      () => undefined,
    );
  }, [loadProjects]);
  const switchProject = (id: string) => {
    setProject(id);
    setActiveChatId(null);
    api.switchProject({ id }).then(
      () => loadProjects().catch(() => undefined),
      () => undefined,
    );
  };

  // Chats
  const [chats, setChats] = useState<StoredChat[]>([]);
  const chatsRef = useRef(chats);
  chatsRef.current = chats;
  const [activeChatId, setActiveChatId] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [run, setRun] = useState<RunState>(idleRun);
  const runRef = useRef(run);
  runRef.current = run;
  const [runNotice, setRunNotice] = useState<string | null>(null);

  // The chats as the disk holds them, read again after a sync run brought changes from another
  // computer: a save builds on this list and writes the chat whole, so a turn missing here would
  // be gone from the disk and the cloud too.
  const loadChats = useCallback(() => {
    api.listChats().then(
      (list) => {
        const r = runRef.current;
        const next = takeDiskChats(chatsRef.current, sortChats(Array.isArray(list) ? list : []), isBusy(r.status) ? r.chat : null);
        chatsRef.current = next;
        setChats(next);
      },
      () => undefined,
    );
  }, []);
  useEffect(
    () =>
      onCloudEvent((e) => {
        if (e.kind === "sync" && e.changed === true) loadChats();
      }),
    [loadChats],
  );

  useEffect(() => {
    loadChats();
    // A task may already be running (the page was reloaded): pick its status up.
    api.getAgentState().then(
      (s) => {
        if (!s || !isBusy(s.status)) return;
        setRun((r) => applyAgentEvent({ ...r, chat: s.chat || null }, { kind: "status", data: s }));
        // The steps it took so far, which the events before the reload carried.
        api.getAgentSteps().then(
          (steps) => setRun((r) => (Array.isArray(steps) ? steps : []).reduce((acc, step) => applyAgentEvent(acc, { kind: "step", data: step }), r)),
          () => undefined,
        );
      },
      () => undefined,
    );
  }, [loadChats]);

  useEffect(() => onAgentEvent((e) => setRun((r) => applyAgentEvent(r, e))), []);

  // A heartbeat writes its chat in the core; the sidebar takes it in when the core says so.
  useEffect(
    () =>
      onHeartbeatEvent((e) => {
        if (e.kind !== "chat" || typeof e.chat !== "string" || !e.chat) return;
        const id = e.chat;
        api.listChats().then(
          (list) => {
            const chat = sortChats(Array.isArray(list) ? list : []).find((c) => c.id === id);
            if (!chat) return;
            chatsRef.current = upsertChat(chatsRef.current, chat);
            setChats((all) => upsertChat(all, chat));
          },
          () => undefined,
        );
      }),
    [],
  );

  const storeChat = useCallback((chat: StoredChat) => {
    // The ref follows at once, so a second change before the next render builds on this one.
    chatsRef.current = upsertChat(chatsRef.current, chat);
    setChats((list) => upsertChat(list, chat));
    api.saveChat({ chat }).catch((err) => {
      if (!isUnavailable(err)) console.warn("chat not saved", err);
    });
  }, []);

  const patchLastTurn = useCallback(
    (chatId: string, patch: Partial<StoredTurn>) => {
      const chat = chatsRef.current.find((c) => c.id === chatId);
      if (!chat) return;
      storeChat(replaceLastTurn(chat, patch, Date.now()));
    },
    [storeChat],
  );

  // When the run ends, its answer and steps become part of the stored chat.
  const finished = useRef("");
  useEffect(() => {
    if (!run.chat || !isEnd(run.status)) return;
    const key = run.chat + "/" + run.run;
    if (finished.current === key) return;
    const chat = chatsRef.current.find((c) => c.id === run.chat);
    const last = chat?.turns[chat.turns.length - 1];
    if (!chat || !last || last.done) return;
    finished.current = key;
    patchLastTurn(chat.id, {
      answer: run.answer || run.guidance || "",
      steps: run.steps,
      questions: run.questions,
      status: run.status,
      run: run.run,
      model: run.model,
      done: true,
    });
  }, [run, patchLastTurn]);

  // A message that waits for a scheduled task to end (chat/queue.ts); one at a time.
  const [waiting, setWaitingState] = useState<Waiting | null>(null);
  const waitingRef = useRef<Waiting | null>(null);
  const setWaiting = (w: Waiting | null) => {
    waitingRef.current = w;
    setWaitingState(w);
  };
  const startingRef = useRef(false);

  /** Starts a turn's task; while a scheduled task holds the agent, the turn waits for it instead. */
  const begin = async (task: TaskStart) => {
    startingRef.current = true;
    try {
      await api.startAgentTask({
        prompt: task.prompt,
        history: task.history,
        projectId: task.project,
        chat: task.chat,
        ...(task.image ? { image: task.image } : {}),
      });
      if (waitingRef.current?.chat === task.chat) setWaiting(null);
    } catch (err) {
      const behind = isUnavailable(err) ? null : await heartbeatHolding((id) => chatsRef.current.find((c) => c.id === id)?.title);
      if (behind) {
        setWaiting({ ...task, behind });
        runRef.current = { ...idleRun(), chat: task.chat, status: "queued" };
        setRun(runRef.current);
        return;
      }
      if (waitingRef.current?.chat === task.chat) setWaiting(null);
      const text = isUnavailable(err) ? t("common.unavailable.body") : t("chat.sendFailed", err instanceof Error ? err.message : String(err));
      setRun(idleRun());
      patchLastTurn(task.chat, { error: text, done: true, status: "failed" });
    } finally {
      startingRef.current = false;
    }
  };

  // The waiting message starts once the agent is free: told by its status, or found on a look.
  useEffect(() => {
    if (!waiting) return;
    const tryNow = () => {
      const w = waitingRef.current;
      if (!w || startingRef.current) return;
      runRef.current = startRun(w.chat);
      setRun(runRef.current);
      void begin(w);
    };
    const off = onAgentEvent((e) => {
      const s = e.data as { status?: unknown } | null;
      if (e.kind === "status" && typeof s?.status === "string" && !isBusy(s.status)) tryNow();
    });
    const timer = window.setInterval(() => {
      api.getAgentState().then(
        (s) => {
          if (s && !isBusy(s.status)) tryNow();
        },
        () => undefined,
      );
    }, WAIT_LOOK_MS);
    return () => {
      off();
      window.clearInterval(timer);
    };
    // begin reads what it needs through refs: the effect follows the waiting message alone.
  }, [waiting]);

  // The user does not want the waiting message after all: it stays in the chat, not sent.
  const dontWait = () => {
    const w = waitingRef.current;
    if (!w) return;
    setWaiting(null);
    setRun(idleRun());
    patchLastTurn(w.chat, { done: true, status: "cancelled" });
  };

  // The pictures of the messages sent from this window, by turn id: shown with their message; the
  // stored chat keeps the words only.
  const [pictures, setPictures] = useState<Record<string, string>>({});
  const send = async (prompt: string, image?: string) => {
    const now = Date.now();
    const existing = chatsRef.current.find((c) => c.id === activeChatId) ?? null;
    const base = existing ?? makeChat(newChatId(now), prompt, project, now, t("chat.untitled"));
    const history = historyOf(base);
    const turnId = newTurnId();
    if (image) setPictures((p) => ({ ...p, [turnId]: image }));
    const chat = withTurn(base, { id: turnId, prompt, answer: "", ts: now }, now);
    storeChat(chat);
    setActiveChatId(chat.id);
    setView("main");
    // The ref at once, so chats read again before the next render keep this turn.
    runRef.current = startRun(chat.id);
    setRun(runRef.current);
    setRunNotice(null);
    setSending(true);
    try {
      await begin({ chat: chat.id, prompt, history, project, ...(image ? { image } : {}) });
    } finally {
      setSending(false);
    }
  };

  const answerQuestion = (answer: string) => {
    setRun((r) => answerRun(r, answer));
    api.answerAgentQuestion({ answer }).catch(() => undefined);
  };

  // The agent may act in this chat without asking; its open question gets the yes.
  const allowChat = () => {
    const chat = run.chat;
    if (!chat) return;
    setRun((r) => answerRun(r, "ja"));
    api.allowAgentChat({ chat, on: true, answer: true }).catch((err) => setRunNotice(err instanceof Error ? err.message : String(err)));
  };
  const speedUp = () => void api.speedUpAgentTask().catch(() => undefined);
  const emergencyStop = () => void api.emergencyStop().catch((err) => setRunNotice(err instanceof Error ? err.message : String(err)));
  const pauseRun = () => void api.pauseAgentTask().catch(() => undefined);
  const resumeRun = () => void api.resumeAgentTask().catch(() => undefined);
  const steerRun = (text: string) => {
    api.steerTask({ text }).then(
      () => setRunNotice(t("agent.steerSent", text)),
      (err) => setRunNotice(err instanceof Error ? err.message : String(err)),
    );
  };
  const undoRun = () => {
    api.undoLastTask().then(
      (n) => {
        setRunNotice(t("agent.undone", String(n)));
        setRun((r) => ({ ...r, undoFiles: 0 }));
      },
      (err) => setRunNotice(err instanceof Error ? err.message : String(err)),
    );
  };

  const stop = () => {
    api.cancelAgentTask().catch(() => undefined);
  };

  const newChat = () => {
    setActiveChatId(null);
    setView("main");
    setSurface("chat");
  };

  const selectChat = (id: string) => {
    setActiveChatId(id);
    setView("main");
    setSurface("chat");
  };

  const deleteChat = (id: string) => {
    // A delete the core refused leaves the chat where it was: it comes back to the list, and the
    // user is told why.
    api.deleteChat({ id }).then(
      () => undefined,
      (err) => {
        if (isUnavailable(err)) return;
        setRunNotice(t("sidebar.deleteFailed", err instanceof Error ? err.message : String(err)));
        loadChats();
      },
    );
    setChats((list) => list.filter((c) => c.id !== id));
    if (activeChatId === id) setActiveChatId(null);
  };

  // Keyboard: a new chat (Ctrl/Cmd+N) and the settings (Ctrl/Cmd+,), or the user's own combinations.
  const shortcuts = effectiveShortcuts(settings?.hotkeys);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (pressed(shortcuts.open_settings, e)) {
        e.preventDefault();
        setSettingsTab((tab) => tab ?? "agent");
      } else if (pressed(shortcuts.new_chat, e)) {
        e.preventDefault();
        setActiveChatId(null);
        setView("main");
        setSurface("chat");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [setSurface, shortcuts.open_settings, shortcuts.new_chat]);

  const activeChat = chats.find((c) => c.id === activeChatId) ?? null;
  const busyChatId = isBusy(run.status) ? run.chat : null;

  let main;
  if (view === "tasks") main = <TasksView onOpenChat={selectChat} />;
  else if (view === "heartbeats") main = <HeartbeatsView />;
  else if (surface === "code")
    main = (
      <Suspense fallback={<Spinner />}>
        <CodeView />
      </Suspense>
    );
  else main = <ChatView
        chat={activeChat}
        run={run}
        onSend={send}
        pictures={pictures}
        onStop={stop}
        onAnswer={answerQuestion}
        sending={sending || waiting !== null}
        waitingBehind={waiting && waiting.chat === activeChat?.id ? waiting.behind : null}
        onDontWait={dontWait}
        onPause={pauseRun}
        onResume={resumeRun}
        onSteer={steerRun}
        onUndo={undoRun}
        onSkip={() => void api.skipAnnouncedStep().catch(() => undefined)}
        onAllowChat={allowChat}
        onSpeedUp={speedUp}
        onEmergencyStop={emergencyStop}
        notice={runNotice}
        onOpenSettings={() => setSettingsTab("ai")}
        project={projects.find((p) => p.id === project) ?? null}
      />;

  const desktop = desktopOpen ? <DesktopPanel dock={dock} onDock={setDock} onClose={() => setDesktopOpen(false)} autoStart={boot} aiBusy={isBusy(run.status)} /> : null;

  if (!settled && !waited) return <div className="app app-starting" aria-busy="true" />;

  return (
    <I18nContext.Provider value={i18n}>
      <div className="app" data-surface={surface} data-lang={lang}>
        <TitleBar
          subtitle={view === "main" && surface === "chat" ? activeChat?.title : undefined}
          desktopOpen={desktopOpen}
          onToggleDesktop={() => setDesktopOpen((o) => !o)}
          onOpenSettings={() => setSettingsTab((tab) => tab ?? "agent")}
        />
        <ConnectionBanner onRetry={reloadSettings} />
        <CloudPrompts />
        {linkNotice && (
          <div className="cloud-prompt" role="status" data-testid="link-notice">
            <p className="cloud-prompt-text">{t("cloud.linkUnknown", linkNotice)}</p>
            <button type="button" className="btn" onClick={() => setLinkNotice(null)}>
              {t("common.close")}
            </button>
          </div>
        )}
        <StopBanner />
        <LocalOnlyBanner />
        <StoreNotices />
        <McpDamageNotices />
        <QuitQuestion />
        <div className="app-body">
          <Sidebar
            surface={surface}
            onSurface={(s) => {
              setSurface(s);
              setView("main");
            }}
            view={view}
            onView={setView}
            chats={chats}
            activeChatId={activeChatId}
            busyChatId={busyChatId}
            onSelectChat={selectChat}
            onNewChat={newChat}
            onDeleteChat={deleteChat}
            projects={projects}
            project={project}
            onProject={switchProject}
            onManageProjects={() => setManagingProjects(true)}
          />
          {dock === "left" && desktop}
          <main className="main">
            <ViewBoundary key={view + "/" + surface} name={view === "main" ? surface : view}>
              {main}
            </ViewBoundary>
          </main>
          {dock === "right" && desktop}
        </div>
        {managingProjects && (
          <ProjectsDialog projects={projects} active={project} onSwitch={switchProject} onChanged={loadProjects} onClose={() => setManagingProjects(false)} />
        )}
        {settingsTab && <SettingsView tab={settingsTab} onTab={setSettingsTab} onClose={() => setSettingsTab(null)} />}
        <RootAsks />
        <LogWatch />
      </div>
    </I18nContext.Provider>
  );
}

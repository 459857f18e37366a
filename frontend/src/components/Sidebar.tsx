import { useEffect, useMemo, useState } from "react";
import * as api from "../api/commands";
import type { ChatSearchHit, Project, StoredChat } from "../api/types";
import { useI18n } from "../i18n";
import type { Surface } from "../state/surface";
import { Segmented } from "./MenuSelect";
import { ChatIcon, CodeIcon, ListIcon, PlusIcon, PulseIcon, SearchIcon, TrashIcon } from "./icons";

export type MainView = "main" | "tasks" | "heartbeats";

function dayLabel(ts: number, locale: string): string {
  const d = new Date(ts);
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
  return d.toLocaleDateString(locale, { day: "numeric", month: "short" });
}

export function Sidebar(props: {
  surface: Surface;
  onSurface: (s: Surface) => void;
  view: MainView;
  onView: (v: MainView) => void;
  chats: StoredChat[];
  activeChatId: string | null;
  busyChatId: string | null;
  onSelectChat: (id: string) => void;
  onNewChat: () => void;
  onDeleteChat: (id: string) => void;
  projects: Project[];
  project: string;
  onProject: (id: string) => void;
  onManageProjects: () => void;
}) {
  const { t, locale } = useI18n();
  const [query, setQuery] = useState("");
  // Searching asks the core (search_chats), so words of answers and tags are found too.
  const [hits, setHits] = useState<ChatSearchHit[] | null>(null);
  const [searching, setSearching] = useState(false);
  useEffect(() => {
    const q = query.trim();
    if (!q) {
      setHits(null);
      setSearching(false);
      return;
    }
    let live = true;
    setSearching(true);
    const timer = window.setTimeout(() => {
      api.searchChats({ project: props.project, query: q }).then(
        (list) => {
          if (!live) return;
          setHits(Array.isArray(list) ? list : []);
          setSearching(false);
        },
        () => {
          if (!live) return;
          // Without the core's search, the titles and prompts held here are searched.
          const lower = q.toLowerCase();
          setHits(
            props.chats
              .filter((c) => (c.project || "default") === props.project)
              .filter((c) => c.title.toLowerCase().includes(lower) || c.turns.some((tu) => tu.prompt.toLowerCase().includes(lower)))
              .map((c) => ({ id: c.id, title: c.title, updated: Number(c.updated) || 0, snippet: "" })),
          );
          setSearching(false);
        },
      );
    }, 150);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [query, props.project, props.chats]);

  const shown = useMemo(() => {
    if (hits) return hits.map((h) => ({ id: h.id, title: h.title, updated: h.updated, snippet: h.snippet }));
    return props.chats
      .filter((c) => (c.project || "default") === props.project)
      .map((c) => ({ id: c.id, title: c.title, updated: Number(c.updated) || 0, snippet: "" }));
  }, [props.chats, props.project, hits]);

  return (
    <nav className="sidebar" aria-label={t("sidebar.chats")}>
      <div className="sidebar-top">
        <Segmented<Surface>
          label={t("surface.chat") + " / " + t("surface.code")}
          value={props.surface}
          onChange={props.onSurface}
          testId="surface-switch"
          options={[
            { value: "chat", label: t("surface.chat"), icon: <ChatIcon size={15} /> },
            { value: "code", label: t("surface.code"), icon: <CodeIcon size={15} /> },
          ]}
        />
        <button type="button" className="btn btn-primary btn-block" onClick={props.onNewChat} data-testid="new-chat">
          <PlusIcon size={16} />
          <span>{t("sidebar.newChat")}</span>
        </button>
      </div>

      {/* The chat's project, not the Code view's code folders: said where a newcomer points. */}
      <div className="sidebar-project" title={t("sidebar.projectHint")}>
        <span className="sidebar-label">{t("sidebar.projects")}</span>
        <div className="sidebar-project-row">
          {props.projects.length > 1 && (
            <div className="select-wrap">
              <select value={props.project} aria-label={t("sidebar.projects")} onChange={(e) => props.onProject(e.target.value)} data-testid="project-select">
                {props.projects.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
            </div>
          )}
          <button type="button" className="btn btn-small" onClick={props.onManageProjects} data-testid="manage-projects">
            {props.projects.length > 1 ? t("projects.manage") : t("projects.new")}
          </button>
        </div>
      </div>

      <div className="sidebar-search">
        <SearchIcon size={15} />
        <input type="search" placeholder={t("sidebar.search")} aria-label={t("sidebar.search")} value={query} onChange={(e) => setQuery(e.target.value)} data-testid="chat-search" />
      </div>

      <div className="sidebar-section">
        <div className="sidebar-label">{t("sidebar.chats")}</div>
        <ul className="chat-list" data-testid="chat-list">
          {searching && <li className="chat-list-empty">{t("search.searching")}</li>}
          {!searching && shown.length === 0 && <li className="chat-list-empty">{query ? t("sidebar.noMatches") : t("sidebar.noChats")}</li>}
          {shown.map((c) => (
            <li key={c.id}>
              <button
                type="button"
                className={"chat-item" + (c.id === props.activeChatId && props.view === "main" ? " is-active" : "")}
                onClick={() => props.onSelectChat(c.id)}
                aria-current={c.id === props.activeChatId ? "page" : undefined}
              >
                {c.id === props.busyChatId && <span className="dot dot-live" aria-hidden="true" />}
                <span className="chat-item-title">
                  {c.title || t("chat.untitled")}
                  {c.snippet && (
                    <span className="chat-item-snippet" title={t("search.inAnswers")}>
                      {c.snippet}
                    </span>
                  )}
                </span>
                <span className="chat-item-time">{dayLabel(c.updated, locale)}</span>
              </button>
              <button
                type="button"
                className="chat-item-delete"
                title={t("sidebar.deleteChat")}
                aria-label={t("sidebar.deleteChat")}
                // A chat is gone for good once deleted: asked first, as projects, skills and notes are.
                onClick={() => window.confirm(t("sidebar.confirmDeleteChat", c.title || t("chat.untitled"))) && props.onDeleteChat(c.id)}
                data-testid="delete-chat"
              >
                <TrashIcon size={14} />
              </button>
            </li>
          ))}
        </ul>
      </div>

      <div className="sidebar-bottom">
        <button type="button" className={"nav-item" + (props.view === "tasks" ? " is-active" : "")} onClick={() => props.onView(props.view === "tasks" ? "main" : "tasks")} data-testid="nav-tasks">
          <ListIcon size={16} />
          <span>{t("sidebar.tasks")}</span>
        </button>
        <button type="button" className={"nav-item" + (props.view === "heartbeats" ? " is-active" : "")} onClick={() => props.onView(props.view === "heartbeats" ? "main" : "heartbeats")} data-testid="nav-heartbeats">
          <PulseIcon size={16} />
          <span>{t("sidebar.heartbeats")}</span>
        </button>
      </div>
    </nav>
  );
}

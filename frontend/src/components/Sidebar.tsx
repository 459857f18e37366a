import { useMemo, useState } from "react";
import type { Project, StoredChat } from "../api/types";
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
}) {
  const { t, locale } = useI18n();
  const [query, setQuery] = useState("");
  const shown = useMemo(() => {
    const inProject = props.chats.filter((c) => (c.project || "default") === props.project);
    const q = query.trim().toLowerCase();
    if (!q) return inProject;
    return inProject.filter((c) => c.title.toLowerCase().includes(q) || c.turns.some((tu) => tu.prompt.toLowerCase().includes(q)));
  }, [props.chats, props.project, query]);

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

      {props.projects.length > 1 && (
        <label className="sidebar-project">
          <span className="sidebar-label">{t("sidebar.projects")}</span>
          <div className="select-wrap">
            <select value={props.project} onChange={(e) => props.onProject(e.target.value)}>
              {props.projects.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </div>
        </label>
      )}

      <div className="sidebar-search">
        <SearchIcon size={15} />
        <input type="search" placeholder={t("sidebar.search")} aria-label={t("sidebar.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
      </div>

      <div className="sidebar-section">
        <div className="sidebar-label">{t("sidebar.chats")}</div>
        <ul className="chat-list" data-testid="chat-list">
          {shown.length === 0 && <li className="chat-list-empty">{query ? t("sidebar.noMatches") : t("sidebar.noChats")}</li>}
          {shown.map((c) => (
            <li key={c.id}>
              <button
                type="button"
                className={"chat-item" + (c.id === props.activeChatId && props.view === "main" ? " is-active" : "")}
                onClick={() => props.onSelectChat(c.id)}
                aria-current={c.id === props.activeChatId ? "page" : undefined}
              >
                {c.id === props.busyChatId && <span className="dot dot-live" aria-hidden="true" />}
                <span className="chat-item-title">{c.title || t("chat.untitled")}</span>
                <span className="chat-item-time">{dayLabel(Number(c.updated) || 0, locale)}</span>
              </button>
              <button type="button" className="chat-item-delete" title={t("sidebar.deleteChat")} aria-label={t("sidebar.deleteChat")} onClick={() => props.onDeleteChat(c.id)}>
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

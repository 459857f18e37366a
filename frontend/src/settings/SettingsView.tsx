import { ViewBoundary } from "../components/ErrorBoundary";
import { lazy, Suspense, useEffect, useRef, type ComponentType, type LazyExoticComponent } from "react";
import { Spinner } from "../components/States";
import { CloseIcon } from "../components/icons";
import { useI18n, type MessageKey } from "../i18n";

export type TabId = "agent" | "ai" | "appearance" | "cloud" | "connectors" | "desktop" | "memory" | "mesh" | "skills" | "security" | "system" | "about";

// Each tab is its own script, fetched the first time it is opened, or a moment before: when the
// pointer or the keyboard reaches its button, so that a click finds it there.
type Tab = { id: TabId; label: MessageKey; load: () => Promise<{ default: ComponentType }>; view: LazyExoticComponent<ComponentType> };
const tabOf = (id: TabId, label: MessageKey, load: Tab["load"]): Tab => ({ id, label, load, view: lazy(load) });
const TABS: Tab[] = [
  tabOf("agent", "settings.tab.agent", () => import("./tabs/AgentTab")),
  tabOf("ai", "settings.tab.ai", () => import("./tabs/AiTab")),
  tabOf("appearance", "settings.tab.appearance", () => import("./tabs/AppearanceTab")),
  tabOf("cloud", "settings.tab.cloud", () => import("./tabs/CloudTab")),
  tabOf("connectors", "settings.tab.connectors", () => import("./tabs/ConnectorsTab")),
  tabOf("desktop", "settings.tab.desktop", () => import("./tabs/DesktopTab")),
  tabOf("memory", "settings.tab.memory", () => import("./tabs/MemoryTab")),
  tabOf("mesh", "settings.tab.mesh", () => import("../mesh/MeshTab")),
  tabOf("skills", "settings.tab.skills", () => import("./tabs/SkillsTab")),
  tabOf("security", "settings.tab.security", () => import("./tabs/SecurityTab")),
  tabOf("system", "settings.tab.system", () => import("./tabs/SystemTab")),
  tabOf("about", "settings.tab.about", () => import("./tabs/AboutTab")),
];

export const TAB_IDS: readonly TabId[] = TABS.map((t) => t.id);

export function SettingsView({ tab, onTab, onClose }: { tab: TabId; onTab: (t: TabId) => void; onClose: () => void }) {
  const { t } = useI18n();
  const dialogRef = useRef<HTMLDivElement>(null);
  const current = TABS.find((x) => x.id === tab) ?? TABS[0];
  const View = current.view;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    dialogRef.current?.focus();
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="settings" role="dialog" aria-modal="true" aria-label={t("settings.title")} tabIndex={-1} ref={dialogRef} data-testid="settings">
        <nav className="settings-nav" aria-label={t("settings.title")}>
          <div className="settings-nav-title">{t("settings.title")}</div>
          <ul role="tablist" aria-orientation="vertical">
            {TABS.map((x) => (
              <li key={x.id}>
                <button type="button" role="tab" aria-selected={x.id === current.id} className={"settings-tab" + (x.id === current.id ? " is-active" : "")} onClick={() => onTab(x.id)} onPointerEnter={() => void x.load().catch(() => undefined)} onFocus={() => void x.load().catch(() => undefined)} data-tab={x.id}>
                  {t(x.label)}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div className="settings-main" role="tabpanel">
          <header className="settings-head">
            <h2>{t(current.label)}</h2>
            <button type="button" className="icon-btn" onClick={onClose} title={t("common.close")} aria-label={t("common.close")} data-testid="close-settings">
              <CloseIcon />
            </button>
          </header>
          <div className="settings-body">
            <ViewBoundary key={current.id} name={"settings/" + current.id}>
              <Suspense fallback={<Spinner />}>
                <View />
              </Suspense>
            </ViewBoundary>
          </div>
        </div>
      </div>
    </div>
  );
}

import { ViewBoundary } from "../components/ErrorBoundary";
import { lazy, Suspense, useEffect, useRef, type ComponentType, type LazyExoticComponent } from "react";
import { Spinner } from "../components/States";
import { CloseIcon } from "../components/icons";
import { useI18n, type MessageKey } from "../i18n";

export type TabId = "agent" | "ai" | "appearance" | "cloud" | "connectors" | "desktop" | "memory" | "mesh" | "skills" | "security" | "system" | "about";

// Each tab is its own script, fetched the first time it is opened.
const TABS: { id: TabId; label: MessageKey; view: LazyExoticComponent<ComponentType> }[] = [
  { id: "agent", label: "settings.tab.agent", view: lazy(() => import("./tabs/AgentTab")) },
  { id: "ai", label: "settings.tab.ai", view: lazy(() => import("./tabs/AiTab")) },
  { id: "appearance", label: "settings.tab.appearance", view: lazy(() => import("./tabs/AppearanceTab")) },
  { id: "cloud", label: "settings.tab.cloud", view: lazy(() => import("./tabs/CloudTab")) },
  { id: "connectors", label: "settings.tab.connectors", view: lazy(() => import("./tabs/ConnectorsTab")) },
  { id: "desktop", label: "settings.tab.desktop", view: lazy(() => import("./tabs/DesktopTab")) },
  { id: "memory", label: "settings.tab.memory", view: lazy(() => import("./tabs/MemoryTab")) },
  { id: "mesh", label: "settings.tab.mesh", view: lazy(() => import("../mesh/MeshTab")) },
  { id: "skills", label: "settings.tab.skills", view: lazy(() => import("./tabs/SkillsTab")) },
  { id: "security", label: "settings.tab.security", view: lazy(() => import("./tabs/SecurityTab")) },
  { id: "system", label: "settings.tab.system", view: lazy(() => import("./tabs/SystemTab")) },
  { id: "about", label: "settings.tab.about", view: lazy(() => import("./tabs/AboutTab")) },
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
                <button type="button" role="tab" aria-selected={x.id === current.id} className={"settings-tab" + (x.id === current.id ? " is-active" : "")} onClick={() => onTab(x.id)} data-tab={x.id}>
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

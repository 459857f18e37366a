import { useState } from "react";
import { quitApp } from "../api/bridge";
import { closeWindow, startWindowDrag, toggleWindowMaximize } from "../api/windowFacility";
import { markWatchedOnClose } from "../chat/closeMark";
import { useI18n } from "../i18n";
import { CloseIcon, GearIcon, MonitorIcon, VelkMark } from "./icons";

export function TitleBar({
  subtitle,
  desktopOpen,
  onToggleDesktop,
  onOpenSettings,
}: {
  subtitle?: string;
  desktopOpen: boolean;
  onToggleDesktop: () => void;
  onOpenSettings: () => void;
}) {
  const { t } = useI18n();
  const [closing, setClosing] = useState(false);
  // In the native window the shell decides (hide to the tray or quit, by the setting); where there
  // is no native window (headless, a browser tab) closing the page's program means quitting it.
  const close = async () => {
    setClosing(true);
    // Whether the window hides or the program ends, the user watched what the log holds until now.
    await markWatchedOnClose();
    if (await closeWindow()) {
      setClosing(false);
      return;
    }
    quitApp().then(
      (held) => held && setClosing(false),
      () => setClosing(false),
    );
  };
  return (
    <header
      className="titlebar"
      onMouseDown={(e) => {
        // The empty parts of the bar move the window; a double press maximizes or restores it.
        if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
        void (e.detail === 2 ? toggleWindowMaximize() : startWindowDrag());
      }}
    >
      <div className="titlebar-brand">
        <VelkMark size={20} />
        <span className="titlebar-name">{t("app.name")}</span>
        {subtitle && <span className="titlebar-sub">{subtitle}</span>}
      </div>
      <div className="titlebar-actions">
        <button
          type="button"
          className={"icon-btn" + (desktopOpen ? " is-active" : "")}
          aria-pressed={desktopOpen}
          title={t("title.desktop")}
          aria-label={t("title.desktop")}
          onClick={onToggleDesktop}
          data-testid="toggle-desktop"
        >
          <MonitorIcon />
        </button>
        <button type="button" className="icon-btn" title={t("title.settings")} aria-label={t("title.settings")} onClick={onOpenSettings} data-testid="open-settings">
          <GearIcon />
        </button>
        <span className="titlebar-sep" aria-hidden="true" />
        <button type="button" className="icon-btn icon-btn-close" title={t("title.close")} aria-label={t("title.close")} onClick={close} disabled={closing} data-testid="quit">
          <CloseIcon />
        </button>
      </div>
      {closing && <div className="titlebar-closing">{t("title.closing")}</div>}
    </header>
  );
}

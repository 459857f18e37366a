import { useCallback, useEffect, useState } from "react";
import * as api from "../api/commands";
import { onDesktopEvent } from "../api/subscriptions";
import type { DesktopStatus } from "../api/types";
import { useI18n } from "../i18n";
import { failureOf, type Loadable } from "../state/useCommand";
import { desktopFrameUrl, desktopPhase } from "../views/desktopFrame";
import { ErrorNote, Spinner, Unavailable } from "./States";
import { CloseIcon, LaptopIcon, PanelLeftIcon, PanelRightIcon } from "./icons";

export type Dock = "left" | "right";

export function DesktopPanel({ dock, onDock, onClose, autoStart }: { dock: Dock; onDock: (d: Dock) => void; onClose: () => void; autoStart: boolean }) {
  const { t } = useI18n();
  const [status, setStatus] = useState<Loadable<DesktopStatus>>({ state: "loading" });
  const [starting, setStarting] = useState(false);

  const refresh = useCallback(() => {
    api.getDesktopStatus().then(
      (s) => setStatus({ state: "ready", data: s }),
      (err) => setStatus(failureOf(err)),
    );
  }, []);

  const start = useCallback(() => {
    setStarting(true);
    api
      .startDesktop()
      .then(
        (s) => s && setStatus({ state: "ready", data: s }),
        (err) => setStatus(failureOf(err)),
      )
      .finally(() => setStarting(false));
  }, []);

  useEffect(() => {
    refresh();
    if (autoStart) start();
    api.desktopViewing({ on: true }).catch(() => undefined);
    const off = onDesktopEvent((e) => {
      const s = e.status as DesktopStatus | undefined;
      if (s && typeof s === "object" && typeof s.state === "string") setStatus({ state: "ready", data: s });
    });
    return () => {
      off();
      api.desktopViewing({ on: false }).catch(() => undefined);
    };
  }, [refresh, start, autoStart]);

  let body;
  if (status.state === "loading") body = <Spinner />;
  else if (status.state === "unavailable") body = <Unavailable command={status.command} />;
  else if (status.state === "error") body = <ErrorNote message={status.message} onRetry={refresh} />;
  else {
    const phase = desktopPhase(status.data.state);
    if (phase === "running") {
      body = <iframe className="desktop-frame" title={t("desktop.title")} src={desktopFrameUrl(status.data.viewer_url)} />;
    } else if (phase === "starting" || starting) {
      body = <Spinner label={t("desktop.starting")} />;
    } else {
      body = (
        <div className="empty empty-small">
          <div className="empty-icon">
            <LaptopIcon size={26} />
          </div>
          <h2>{t("desktop.stopped")}</h2>
          <p>{t("desktop.stoppedBody")}</p>
          {phase === "error" && status.data.message && <p className="text-error">{status.data.message}</p>}
          <button type="button" className="btn btn-primary" onClick={start}>
            {t("desktop.start")}
          </button>
        </div>
      );
    }
  }

  return (
    <aside className={"desktop-panel dock-" + dock} aria-label={t("desktop.title")} data-testid="desktop-panel">
      <div className="panel-head">
        <span className="panel-title">{t("desktop.title")}</span>
        <div className="panel-actions">
          <button type="button" className={"icon-btn icon-btn-small" + (dock === "left" ? " is-active" : "")} title={t("desktop.dockLeft")} aria-label={t("desktop.dockLeft")} onClick={() => onDock("left")}>
            <PanelLeftIcon size={16} />
          </button>
          <button type="button" className={"icon-btn icon-btn-small" + (dock === "right" ? " is-active" : "")} title={t("desktop.dockRight")} aria-label={t("desktop.dockRight")} onClick={() => onDock("right")}>
            <PanelRightIcon size={16} />
          </button>
          <button type="button" className="icon-btn icon-btn-small" title={t("desktop.hide")} aria-label={t("desktop.hide")} onClick={onClose}>
            <CloseIcon size={16} />
          </button>
        </div>
      </div>
      <div className="panel-body">{body}</div>
    </aside>
  );
}

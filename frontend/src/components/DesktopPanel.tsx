import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../api/commands";
import { onDesktopEvent, onDesktopKey } from "../api/subscriptions";
import type { DesktopStatus } from "../api/types";
import { useI18n } from "../i18n";
import { failureOf, type Loadable } from "../state/useCommand";
import { desktopFrameUrl, desktopPhase } from "../views/desktopFrame";
import { desktopText, type DesktopTextKey } from "./desktopTexts";
import { RootAskDialog, type RootAsk } from "./RootAskDialog";
import { ErrorNote, Spinner, Unavailable } from "./States";
import { CloseIcon, LaptopIcon, PanelLeftIcon, PanelRightIcon } from "./icons";

export type Dock = "left" | "right";

function asAsk(value: unknown): RootAsk | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || typeof v.command !== "string") return null;
  return { id: v.id, command: v.command, cwd: typeof v.cwd === "string" ? v.cwd : undefined, kind: typeof v.kind === "string" ? v.kind : undefined };
}

export function DesktopPanel({ dock, onDock, onClose, autoStart }: { dock: Dock; onDock: (d: Dock) => void; onClose: () => void; autoStart: boolean }) {
  const { t, lang } = useI18n();
  const [status, setStatus] = useState<Loadable<DesktopStatus>>({ state: "loading" });
  const [starting, setStarting] = useState(false);
  const [asks, setAsks] = useState<RootAsk[]>([]);
  // The agent's pending desktop edits (the undo offer) and the outcome of the last undo.
  const [edits, setEdits] = useState(0);
  const [undoing, setUndoing] = useState(false);
  const [undoNote, setUndoNote] = useState<string | null>(null);
  const frame = useRef<HTMLIFrameElement | null>(null);
  const origin = typeof window !== "undefined" ? window.location.origin : "";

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

  const stop = useCallback(() => {
    api.stopDesktop().then(refresh, (err) => setStatus(failureOf(err)));
  }, [refresh]);

  const answer = useCallback((ask: RootAsk, allow: boolean) => {
    setAsks((list) => list.filter((a) => a.id !== ask.id));
    api.desktopRootAnswer({ id: ask.id, allow }).catch(() => undefined);
  }, []);

  const undo = useCallback(() => {
    setUndoing(true);
    setUndoNote(null);
    api
      .undoDesktopEdits()
      .then(
        (titles) => {
          const list = Array.isArray(titles) ? titles.filter((x): x is string => typeof x === "string") : [];
          setUndoNote(list.length > 0 ? desktopText(lang, "undone", list.join(", ")) : desktopText(lang, "undone.none"));
          api.desktopEditsCount().then((n) => setEdits(typeof n === "number" ? n : 0), () => undefined);
        },
        (err) => setUndoNote(err instanceof Error ? err.message : String(err)),
      )
      .finally(() => setUndoing(false));
  }, [lang]);

  useEffect(() => {
    refresh();
    api.desktopEditsCount().then((n) => setEdits(typeof n === "number" ? n : 0), () => undefined);
    if (autoStart) start();
    api.desktopViewing({ on: true }).catch(() => undefined);
    const off = onDesktopEvent((e) => {
      const s = e.status as DesktopStatus | undefined;
      if (s && typeof s === "object" && typeof s.state === "string") setStatus({ state: "ready", data: s });
      const count = (e as Record<string, unknown>).count;
      if (e.kind === "edits" && typeof count === "number") setEdits(count);
      const ask = asAsk((e as Record<string, unknown>).ask);
      if (e.kind === "root_ask" && ask) setAsks((list) => (list.some((a) => a.id === ask.id) ? list : [...list, ask]));
      if (e.kind === "root_ask_done" && ask === null) {
        const id = ((e as Record<string, unknown>).ask as { id?: unknown } | undefined)?.id;
        if (typeof id === "string") setAsks((list) => list.filter((a) => a.id !== id));
      }
    });
    // Keys the system would keep for itself reach the desktop through the viewer page.
    const offKeys = onDesktopKey((k) => {
      const key = k as { keysym?: unknown; code?: unknown; down?: unknown };
      if (typeof key.keysym !== "number") return;
      const target = frame.current?.contentWindow;
      const url = frame.current?.src;
      if (target && url) target.postMessage({ type: "key", keysym: key.keysym, code: String(key.code ?? ""), down: key.down === true }, new URL(url).origin);
    });
    return () => {
      off();
      offKeys();
      api.desktopViewing({ on: false }).catch(() => undefined);
      api.setKeyCapture({ on: false }).catch(() => undefined);
    };
  }, [refresh, start, autoStart]);

  // Messages of the viewer page: its origin and window only.
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const target = frame.current;
      if (!target || e.source !== target.contentWindow) return;
      try {
        if (e.origin !== new URL(target.src).origin) return;
      } catch {
        return;
      }
      const m = (e.data ?? {}) as { type?: string; reason?: unknown; w?: unknown; h?: unknown };
      if (m.type === "velk_stream") api.desktopStreamClassic({ reason: String(m.reason ?? "") }).catch(() => undefined);
      if (m.type === "velk_input") api.setKeyCapture({ on: true }).catch(() => undefined);
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, []);

  let body;
  let phaseKey: DesktopTextKey | null = null;
  if (status.state === "loading") body = <Spinner />;
  else if (status.state === "unavailable") body = <Unavailable command={status.command} />;
  else if (status.state === "error") body = <ErrorNote message={status.message} onRetry={refresh} />;
  else {
    const phase = desktopPhase(status.data.state);
    phaseKey = (status.data.state === "installing" ? "phase.installing" : `phase.${phase}`) as DesktopTextKey;
    if (phase === "running") {
      body = (
        <iframe
          ref={frame}
          className="desktop-frame"
          title={t("desktop.title")}
          src={desktopFrameUrl(status.data.viewer_url, origin)}
          data-testid="desktop-frame"
          onFocus={() => api.setKeyCapture({ on: true }).catch(() => undefined)}
          onBlur={() => api.setKeyCapture({ on: false }).catch(() => undefined)}
        />
      );
    } else if (phase === "starting" || starting) {
      body = <Spinner label={status.data.message || t("desktop.starting")} />;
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
  const running = status.state === "ready" && desktopPhase(status.data.state) !== "stopped" && desktopPhase(status.data.state) !== "error";

  return (
    <aside className={"desktop-panel dock-" + dock} aria-label={t("desktop.title")} data-testid="desktop-panel">
      <div className="panel-head">
        <span className="panel-title">{t("desktop.title")}</span>
        {phaseKey && (
          <span className="panel-status" data-testid="desktop-phase" title={status.state === "ready" ? status.data.message : undefined}>
            {desktopText(lang, phaseKey)}
          </span>
        )}
        <div className="panel-actions">
          {edits > 0 && (
            <button type="button" className="btn btn-small" data-testid="desktop-undo" title={desktopText(lang, "undo.title")} disabled={undoing} onClick={undo}>
              {desktopText(lang, "undo", String(edits))}
            </button>
          )}
          {running && (
            <button type="button" className="btn btn-small" data-testid="desktop-stop" onClick={stop}>
              {desktopText(lang, "stop")}
            </button>
          )}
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
      {undoNote && (
        <div className="panel-note" role="status" data-testid="desktop-undo-note">
          {undoNote}
        </div>
      )}
      <div className="panel-body">{body}</div>
      {asks.length > 0 && <RootAskDialog ask={asks[0]} onAnswer={(allow) => answer(asks[0], allow)} />}
    </aside>
  );
}

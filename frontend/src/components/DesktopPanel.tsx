import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../api/commands";
import { onDesktopEvent, onDesktopKey } from "../api/subscriptions";
import type { DesktopStatus } from "../api/types";
import { formatNumber, localeOf, pluralKey, useI18n } from "../i18n";
import { useOptionalSettings } from "../state/settings";
import { failureOf, type Loadable } from "../state/useCommand";
import { desktopFrameUrl, desktopPhase } from "../views/desktopFrame";
import { placeDrop, readDropBatch, shownFolder, type DropPort } from "./desktopDrop";
import { desktopText, type DesktopTextKey } from "./desktopTexts";
import { ErrorNote, Spinner, Unavailable } from "./States";
import { CloseIcon, LaptopIcon, PanelLeftIcon, PanelRightIcon } from "./icons";

export type Dock = "left" | "right";

// A drop goes to the file-manager folder under the pointer (else the desktop) through the window's
// file commands.
const dropPort: DropPort = {
  target: (x, y, fallback) => api.desktopDropTarget({ x, y, fallback }),
  uploadFile: (dir, name, dataB64) => api.uploadToFolder({ dir, name, dataB64 }),
  uploadTar: (dir, dataB64) => api.uploadTarToFolder({ dir, dataB64 }),
};

// The host clipboard, where the page may use it.
async function readClipboard(): Promise<string> {
  try {
    return (await navigator.clipboard?.readText?.()) ?? "";
  } catch {
    return "";
  }
}
function writeClipboard(text: string) {
  navigator.clipboard?.writeText?.(text).catch(() => undefined);
}

export function DesktopPanel({
  dock,
  onDock,
  onClose,
  autoStart,
  aiBusy = false,
}: {
  dock: Dock;
  onDock: (d: Dock) => void;
  onClose: () => void;
  autoStart: boolean;
  /** The agent works: the viewer keeps a pointer that merely passes over it away from the desktop. */
  aiBusy?: boolean;
}) {
  const { t, lang } = useI18n();
  const [status, setStatus] = useState<Loadable<DesktopStatus>>({ state: "loading" });
  const [starting, setStarting] = useState(false);
  // The agent's pending desktop edits (the undo offer) and the outcome of the last undo.
  const [edits, setEdits] = useState(0);
  const [undoing, setUndoing] = useState(false);
  const [undoNote, setUndoNote] = useState<string | null>(null);
  // Watch mode (the viewer sends nothing to the desktop) or control mode (keys, mouse, paste).
  const [control, setControl] = useState(false);
  // What became of the last drop on the desktop, and the desktop's size as the viewer reports it.
  const [dropNote, setDropNote] = useState<{ text: string; error: boolean } | null>(null);
  const [keysNote, setKeysNote] = useState<{ keys: string; reason: string } | null>(null);
  const [size, setSize] = useState<{ w: number; h: number } | null>(null);
  const frame = useRef<HTMLIFrameElement | null>(null);
  // Full screen shows the panel's body on the whole screen; the desktop then takes the screen's size.
  const bodyRef = useRef<HTMLDivElement | null>(null);
  const [full, setFull] = useState(false);
  const fullRef = useRef(false);
  const sentFit = useRef("");
  const origin = typeof window !== "undefined" ? window.location.origin : "";
  // `desktop_effects`: rings where the agent clicks or points and a badge with its action, over
  // the picture; `desktop_audio`: the desktop's sound plays here. Both on until the settings say.
  const current = useOptionalSettings()?.current;
  const effects = useRef(true);
  effects.current = current?.desktop_effects !== false;
  const audio = current?.desktop_audio !== false;
  const [badge, setBadge] = useState<string | null>(null);
  const badgeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(badgeTimer.current), []);

  // Messages to the viewer page, addressed to its origin only.
  const toViewer = useCallback((m: Record<string, unknown>) => {
    const target = frame.current?.contentWindow;
    const url = frame.current?.src;
    if (!target || !url) return;
    try {
      target.postMessage(m, new URL(url).origin);
    } catch {
      // A frame without an address of its own gets nothing.
    }
  }, []);
  const langRef = useRef(lang);
  langRef.current = lang;
  const modeRef = useRef({ control, aiBusy });
  modeRef.current = { control, aiBusy };
  // A (re)loaded viewer starts in watch mode: it learns the window's mode again.
  const tellViewer = useCallback(() => {
    toViewer({ type: "view_only", value: !modeRef.current.control });
    toViewer({ type: "ai_busy", value: modeRef.current.aiBusy });
  }, [toViewer]);
  useEffect(() => toViewer({ type: "view_only", value: !control }), [control, toViewer]);
  useEffect(() => toViewer({ type: "ai_busy", value: aiBusy }), [aiBusy, toViewer]);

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

  // Starts again what the desktop is missing (display, remote-desktop server, their keepers).
  const heal = useCallback(() => {
    api.healDesktop().then(refresh, (err) => setStatus(failureOf(err)));
  }, [refresh]);

  const stop = useCallback(() => {
    api.stopDesktop().then(refresh, (err) => setStatus(failureOf(err)));
  }, [refresh]);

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
      if (e.kind === "action" && effects.current) {
        const a = e as { action?: unknown; x?: unknown; y?: unknown; point?: unknown };
        if (typeof a.x === "number" && typeof a.y === "number")
          toViewer({ type: "ai_click", x: a.x, y: a.y, w: s?.width || 0, h: s?.height || 0, point: a.point === true });
        if (typeof a.action === "string" && a.action) {
          setBadge(a.action);
          clearTimeout(badgeTimer.current);
          badgeTimer.current = setTimeout(() => setBadge(null), 2500);
        }
      }
      // Key capture says which keys it could not take from the user's own desktop.
      if (e.kind === "keys") {
        const k = e as { taken?: unknown; refused?: unknown; reason?: unknown };
        const refused = Array.isArray(k.refused) ? k.refused.filter((n): n is string => typeof n === "string") : [];
        setKeysNote(k.taken === true || refused.length === 0 ? null : { keys: refused.join(", "), reason: String(k.reason ?? "") });
      }
    });
    // Keys the system would keep for itself reach the desktop through the viewer page.
    const offKeys = onDesktopKey((k) => {
      const key = k as { keysym?: unknown; code?: unknown; down?: unknown };
      if (typeof key.keysym !== "number") return;
      toViewer({ type: "key", keysym: key.keysym, code: String(key.code ?? ""), down: key.down === true });
    });
    return () => {
      off();
      offKeys();
      api.desktopViewing({ on: false }).catch(() => undefined);
      api.setKeyCapture({ on: false }).catch(() => undefined);
    };
  }, [refresh, start, autoStart, toViewer]);

  // The view's size to the desktop: in full screen as such (even sizes, never held back while the
  // agent works); leaving full screen fits the panel at once, so the desktop does not stay at the
  // screen's size until the agent's task ends. A size already sent is not sent again.
  const sendFit = useCallback((force: boolean) => {
    const el = frame.current;
    if (!el) return;
    const width = Math.round(el.clientWidth);
    const height = Math.round(el.clientHeight);
    const key = `${width}x${height}${fullRef.current ? " full" : ""}`;
    if (width < 1 || height < 1 || (key === sentFit.current && !force)) return;
    sentFit.current = key;
    api
      .fitDesktop({ width, height, ...(fullRef.current ? { fullscreen: true } : {}), ...(force ? { force: true } : {}) })
      .catch(() => undefined);
  }, []);
  const toggleFull = useCallback(() => {
    if (typeof document === "undefined") return;
    if (document.fullscreenElement) void document.exitFullscreen?.().catch(() => undefined);
    else void bodyRef.current?.requestFullscreen?.().catch(() => undefined);
  }, []);
  useEffect(() => {
    const onChange = () => {
      const now = !!bodyRef.current && document.fullscreenElement === bodyRef.current;
      const left = fullRef.current && !now;
      fullRef.current = now;
      setFull(now);
      sendFit(left);
    };
    document.addEventListener("fullscreenchange", onChange);
    return () => document.removeEventListener("fullscreenchange", onChange);
  }, [sendFit]);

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
      const m = (e.data ?? {}) as { type?: string; reason?: unknown; w?: unknown; h?: unknown; text?: unknown; name?: unknown };
      if (m.type === "velk_stream") api.desktopStreamClassic({ reason: String(m.reason ?? "") }).catch(() => undefined);
      if (m.type === "velk_input") api.setKeyCapture({ on: true }).catch(() => undefined);
      // F11 inside the desktop: full screen on or off.
      if (m.type === "velk_key" && (m as { key?: unknown }).key === "F11") toggleFull();
      // Ctrl+V in control mode: the host clipboard becomes the desktop's, then the viewer pastes.
      if (m.type === "velk_paste") void readClipboard().then((text) => text && toViewer({ type: "paste", text }));
      // Copied on the desktop in control mode: the host clipboard follows.
      if (m.type === "velk_clipboard" && typeof m.text === "string") writeClipboard(m.text);
      if (m.type === "velk_size" && typeof m.w === "number" && typeof m.h === "number" && m.w > 0 && m.h > 0) setSize({ w: m.w, h: m.h });
      if (m.type === "velk_drop_big" && typeof m.name === "string")
        setDropNote({ text: desktopText(langRef.current, "drop.big", m.name), error: true });
      if (m.type === "velk_drop_batch") {
        const batch = readDropBatch(m as Record<string, unknown>);
        if (!batch) return;
        const n = batch.tops.length || batch.files.length;
        const locale = localeOf(langRef.current);
        const count = formatNumber(locale, n);
        setDropNote({ text: desktopText(langRef.current, pluralKey(locale, n, "drop.copyingOne", "drop.copying"), count), error: false });
        placeDrop(batch, dropPort)
          .then((folder) => setDropNote({ text: desktopText(langRef.current, pluralKey(locale, n, "drop.doneOne", "drop.done"), count, shownFolder(folder)), error: false }))
          .catch((err) => {
            const why = (err instanceof Error ? err.message : String(err)).trim();
            setDropNote({ text: desktopText(langRef.current, "drop.failed", /[.!?。]$/.test(why) ? why : why + "."), error: true });
          });
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [toViewer, toggleFull]);

  // The desktop's screen follows the size of its view: a settled size is sent once.
  const viewRunning = status.state === "ready" && desktopPhase(status.data.state) === "running";
  useEffect(() => {
    const el = frame.current;
    if (!viewRunning || !el || typeof ResizeObserver === "undefined") return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    sentFit.current = "";
    const observer = new ResizeObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(() => sendFit(false), 400);
    });
    observer.observe(el);
    return () => {
      clearTimeout(timer);
      observer.disconnect();
    };
  }, [viewRunning, sendFit]);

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
          src={desktopFrameUrl(status.data.viewer_url, origin, { audio })}
          data-testid="desktop-frame"
          onLoad={tellViewer}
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
          <div className="inline-row">
            <button type="button" className="btn btn-primary" onClick={start}>
              {t("desktop.start")}
            </button>
            {phase === "error" && (
              <button type="button" className="btn" onClick={heal} data-testid="desktop-heal">
                {t("desktop.repair")}
              </button>
            )}
          </div>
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
        {running && size && (
          <span className="panel-status" data-testid="desktop-size" title={desktopText(lang, "size.title")}>
            {size.w}×{size.h}
          </span>
        )}
        <div className="panel-actions panel-controls">
          {edits > 0 && (
            <button type="button" className="btn btn-small" data-testid="desktop-undo" title={desktopText(lang, "undo.title")} disabled={undoing} onClick={undo}>
              {desktopText(lang, "undo", String(edits))}
            </button>
          )}
          {running && (
            <button
              type="button"
              className={"btn btn-small" + (control ? " is-active" : "")}
              data-testid="desktop-mode"
              aria-pressed={control}
              title={desktopText(lang, "mode.title")}
              onClick={() => {
                // Handing the desktop back while the agent works: it learns that the user was
                // there and looks at the screen again before its next step.
                if (control && aiBusy) api.resumeAfterUser().catch(() => undefined);
                setControl(!control);
              }}
            >
              {desktopText(lang, control ? "mode.control" : "mode.watch")}
            </button>
          )}
          {viewRunning && (
            <button
              type="button"
              className={"btn btn-small" + (full ? " is-active" : "")}
              data-testid="desktop-full"
              aria-pressed={full}
              title={desktopText(lang, "full.title")}
              onClick={toggleFull}
            >
              {desktopText(lang, full ? "full.leave" : "full")}
            </button>
          )}
          {running && (
            <button type="button" className="btn btn-small" data-testid="desktop-stop" onClick={stop}>
              {desktopText(lang, "stop")}
            </button>
          )}
        </div>
        <div className="panel-actions panel-window">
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
      {dropNote && (
        <div className={"panel-note" + (dropNote.error ? " text-error" : "")} role={dropNote.error ? "alert" : "status"} data-testid="desktop-drop-note">
          {dropNote.text}
        </div>
      )}
      {keysNote && (
        <div className="panel-note" role="status" data-testid="desktop-keys-note">
          {desktopText(lang, "keys.refused", keysNote.keys, keysNote.reason)}
        </div>
      )}
      <div className="panel-body" ref={bodyRef}>
        {body}
        {badge && running && (
          <div className="desktop-badge" role="status" data-testid="desktop-badge">
            {badge}
          </div>
        )}
      </div>
    </aside>
  );
}

import { useCallback, useEffect, useState } from "react";
import * as api from "../api/commands";
import { onDesktopEvent, onEmergencyStop } from "../api/subscriptions";
import { useI18n } from "../i18n";
import { desktopText } from "./desktopTexts";

export interface RootAsk {
  id: string;
  command: string;
  cwd?: string;
  kind?: string;
}

function asAsk(value: unknown): RootAsk | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || typeof v.command !== "string") return null;
  return { id: v.id, command: v.command, cwd: typeof v.cwd === "string" ? v.cwd : undefined, kind: typeof v.kind === "string" ? v.kind : undefined };
}

/**
 * The sandbox's root questions, whatever view is open: the app shell holds this, so a question of
 * an agent's sudo reaches the user before it times out as a no. One question at a time, oldest first.
 * A question goes when the core reports it gone or withdrawn, and all go when an emergency stop
 * begins: each was asked for a task that the stop ends, and a yes to one must not reach the core.
 */
export function RootAsks() {
  const [asks, setAsks] = useState<RootAsk[]>([]);
  useEffect(() => {
    const offAsks = onDesktopEvent((e) => {
      const raw = (e as Record<string, unknown>).ask;
      const ask = asAsk(raw);
      if (e.kind === "root_ask" && ask) setAsks((list) => (list.some((a) => a.id === ask.id) ? list : [...list, ask]));
      if (e.kind === "root_ask_done") {
        const id = (raw as { id?: unknown } | undefined)?.id;
        if (typeof id === "string") setAsks((list) => list.filter((a) => a.id !== id));
      }
    });
    const offStop = onEmergencyStop((e) => {
      if ((e as { phase?: unknown } | null)?.phase === "start") setAsks([]);
    });
    return () => {
      offAsks();
      offStop();
    };
  }, []);
  const answer = useCallback((ask: RootAsk, allow: boolean) => {
    setAsks((list) => list.filter((a) => a.id !== ask.id));
    api.desktopRootAnswer({ id: ask.id, allow }).catch(() => undefined);
  }, []);
  if (asks.length === 0) return null;
  return <RootAskDialog ask={asks[0]} onAnswer={(allow) => answer(asks[0], allow)} />;
}

/** A root question of the sandbox: the whole command (scrolls when long), its folder, yes or no. */
export function RootAskDialog({ ask, onAnswer }: { ask: RootAsk; onAnswer: (allow: boolean) => void }) {
  const { lang } = useI18n();
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal root-ask" role="alertdialog" aria-modal="true" aria-labelledby="root-ask-title" data-testid="root-ask">
        <h2 id="root-ask-title">{desktopText(lang, "root.title")}</h2>
        <p>
          {desktopText(lang, "root.body")} {ask.kind === "pkexec" ? desktopText(lang, "root.pkexec") : null}
        </p>
        <pre className="root-ask-command" data-testid="root-ask-command" style={{ maxHeight: "40vh", overflow: "auto", whiteSpace: "pre-wrap", wordBreak: "break-all" }}>
          {ask.command}
        </pre>
        {ask.cwd ? <p className="text-muted">{desktopText(lang, "root.folder", ask.cwd)}</p> : null}
        <div className="modal-actions">
          <button type="button" className="btn" onClick={() => onAnswer(false)}>
            {desktopText(lang, "root.no")}
          </button>
          <button type="button" className="btn btn-primary" onClick={() => onAnswer(true)}>
            {desktopText(lang, "root.yes")}
          </button>
        </div>
      </div>
    </div>
  );
}

/**
 * After a root command the user allowed: the programs it installed from outside the system's
 * package sources, which exist only on this computer (the program list cannot set them up again
 * in another sandbox). Shown under the title bar in every view until closed; a later command's
 * programs join the ones still shown.
 */
export function LocalOnlyBanner() {
  const { lang, t } = useI18n();
  const [names, setNames] = useState<string[]>([]);
  useEffect(
    () =>
      onDesktopEvent((e) => {
        if (e.kind !== "local_only") return;
        const raw = (e as Record<string, unknown>).names;
        const fresh = Array.isArray(raw) ? raw.filter((n): n is string => typeof n === "string" && n.length > 0) : [];
        if (fresh.length === 0) return;
        setNames((list) => fresh.reduce((all, n) => (all.includes(n) ? all : [...all, n]), list));
      }),
    [],
  );
  if (names.length === 0) return null;
  return (
    <div className="banner" role="status" data-testid="local-only-banner">
      <span>{desktopText(lang, "local.only", names.join(", "))}</span>
      <button type="button" className="link-btn" onClick={() => setNames([])}>
        {t("common.close")}
      </button>
    </div>
  );
}

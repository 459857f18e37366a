// Terminals of a code folder: each an interactive shell in the sandbox, shown in a real terminal
// emulator (xterm). Keystrokes go out with term_write; output comes back as "code-event" records
// of kind "term" and the end as "term_exit".
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import { onCodeEvent } from "../../api/subscriptions";
import { errorText } from "./Forms";
import { call } from "./model";
import { useWorkspaceText } from "./workspaceTexts";

/** Output kept for a terminal whose open has not answered yet (the shell may print first). */
const EARLY_OUTPUT_LIMIT = 256;

/**
 * One terminal's screen. It fills its box, opens the shell at the size it shows, and tells the
 * shell every new size (window, pane, fonts): a shell that thinks its lines are longer or shorter
 * than the screen's echoes long commands scrambled.
 */
function TermScreen({
  folder,
  id,
  attach,
  ended,
  onOpened,
  onFailed,
}: {
  folder: string;
  id: string | null;
  /** A shell that already runs (opened before the page was loaded again): shown, not opened anew. */
  attach?: string;
  ended: boolean;
  onOpened: (id: string) => void;
  onFailed: (err: unknown) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const callbacks = useRef({ onOpened, onFailed });
  callbacks.current = { onOpened, onFailed };
  useEffect(() => {
    const t = new Terminal({ convertEol: false, cursorBlink: true, fontSize: 13, scrollback: 5000 });
    const fit = new FitAddon();
    t.loadAddon(fit);
    term.current = t;
    if (host.current) t.open(host.current);
    let gone = false;
    // A box that is not laid out (a hidden tab) has no size to fit; it fits once it shows.
    const refit = () => {
      if (!gone) fit.fit();
    };
    let shell: string | null = null;
    // The shell learns a new size only once it runs on its terminal, which its first output shows.
    let running = false;
    let sent = "";
    const tell = () => {
      const size = `${t.cols}x${t.rows}`;
      if (shell === null || !running || size === sent) return;
      sent = size;
      void call("term_resize", { id: shell, cols: t.cols, rows: t.rows }).catch(() => undefined);
    };
    const show = (data: string) => {
      t.write(data);
      if (!running) {
        running = true;
        tell();
      }
    };
    refit();

    // One write at a time, in the order typed: separate requests can overtake each other on a busy
    // machine ("ls\r" reaching the shell as "sl\r"); keys typed while a write is out go next, together.
    let pending = "";
    let sending = false;
    const flush = async () => {
      if (sending || shell === null) return;
      sending = true;
      while (pending !== "") {
        const data = pending;
        pending = "";
        await call("term_write", { id: shell, data }).catch(() => undefined);
      }
      sending = false;
    };
    const input = t.onData((data) => {
      pending += data;
      void flush();
    });
    const resize = t.onResize(tell);
    const early: { id: string; data: string }[] = [];
    const off = onCodeEvent((ev) => {
      if (ev.kind !== "term" || typeof ev.id !== "string" || typeof ev.data !== "string") return;
      if (shell === null) {
        if (early.length < EARLY_OUTPUT_LIMIT) early.push({ id: ev.id, data: ev.data });
      } else if (ev.id === shell) show(ev.data);
    });
    if (attach) {
      // It runs already: it gets this screen's size now, and shows what it prints from here on.
      shell = attach;
      running = true;
      callbacks.current.onOpened(attach);
      tell();
    }
    const opened = { cols: t.cols, rows: t.rows };
    if (!attach)
      call<{ id: string }>("term_open", { folder, ...opened }).then(
        (r) => {
          if (gone) {
            void call("term_close", { id: r.id }).catch(() => undefined);
            return;
          }
          shell = r.id;
          sent = `${opened.cols}x${opened.rows}`;
          for (const e of early.splice(0)) if (e.id === shell) show(e.data);
          callbacks.current.onOpened(r.id);
          void flush();
        },
        (err) => {
          if (!gone) callbacks.current.onFailed(err);
        },
      );

    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(refit) : null;
    if (host.current) observer?.observe(host.current);
    window.addEventListener("resize", refit);
    const fonts = typeof document !== "undefined" ? document.fonts : undefined;
    fonts?.addEventListener?.("loadingdone", refit);
    void fonts?.ready?.then(refit);
    return () => {
      gone = true;
      observer?.disconnect();
      window.removeEventListener("resize", refit);
      fonts?.removeEventListener?.("loadingdone", refit);
      off();
      input.dispose();
      resize.dispose();
      t.dispose();
      term.current = null;
    };
    // The screen opens its shell once, in the folder it was made for.
  }, []);
  useEffect(() => {
    if (!ended || !term.current) return;
    term.current.options.disableStdin = true;
  }, [ended]);
  return <div className="code-term-screen" ref={host} data-testid={`term-${id ?? "opening"}`} />;
}

/** A terminal of the pane: its place, and the shell's id once the core has opened it. */
interface PaneTerm {
  key: number;
  id: string | null;
  ended: boolean;
  attach?: string;
}

/** The sandbox path of a code folder, as the core names a terminal's root. */
const folderRoot = (folder: string) => `/home/velk/code/${folder}`;

export function TerminalPane({ folder }: { folder: string }) {
  const wt = useWorkspaceText();
  const [terms, setTerms] = useState<PaneTerm[]>([]);
  const [active, setActive] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const nextKey = useRef(1);

  useEffect(
    () =>
      onCodeEvent((ev) => {
        if (ev.kind === "term_exit" && typeof ev.id === "string") setTerms((list) => list.map((t) => (t.id === ev.id ? { ...t, ended: true } : t)));
      }),
    [],
  );
  // The folder's shells that still run from before the page was loaded again come back as tabs,
  // so they can be used and closed (they count towards the core's limit of open terminals).
  useEffect(() => {
    let gone = false;
    call<{ id: string; root: string }[]>("term_list").then(
      (list) => {
        if (gone || !Array.isArray(list)) return;
        const mine = list.filter((t) => t.root === folderRoot(folder));
        if (mine.length === 0) return;
        setTerms((terms) => [
          ...mine.filter((t) => !terms.some((p) => p.id === t.id)).map((t) => ({ key: nextKey.current++, id: t.id, ended: false, attach: t.id })),
          ...terms,
        ]);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [folder]);
  // Terminals end with the view.
  const open = useRef<string[]>([]);
  useEffect(() => {
    open.current = terms.flatMap((t) => (t.id !== null && !t.ended ? [t.id] : []));
  }, [terms]);
  useEffect(() => () => open.current.forEach((id) => void call("term_close", { id }).catch(() => undefined)), []);

  // A new terminal shows first: its screen measures its box and opens the shell at that size.
  const start = () => {
    setError(null);
    const key = nextKey.current++;
    setTerms((list) => [...list, { key, id: null, ended: false }]);
    setActive(key);
  };
  const opened = (key: number, id: string) => setTerms((list) => list.map((t) => (t.key === key ? { ...t, id } : t)));
  const failed = (key: number, err: unknown) => {
    setError(errorText(err));
    setTerms((list) => list.filter((t) => t.key !== key));
    setActive((a) => (a === key ? null : a));
  };
  const close = async (term: PaneTerm) => {
    if (term.id !== null) await call("term_close", { id: term.id }).catch(() => undefined);
    setTerms((list) => list.filter((t) => t.key !== term.key));
    setActive((a) => (a === term.key ? null : a));
  };

  const shown = terms.find((t) => t.key === active) ?? terms[terms.length - 1];
  return (
    <div className="code-term" data-testid="terminal-pane">
      <div className="code-git-bar" role="tablist" aria-label={wt("terminals")}>
        {terms.map((t, i) => (
          <span key={t.key} className={shown?.key === t.key ? "code-tab code-tab-on" : "code-tab"}>
            <button type="button" role="tab" aria-selected={shown?.key === t.key} className="code-term-tab" onClick={() => setActive(t.key)}>
              {`${i + 1}${t.ended ? " ✕" : ""}`}
            </button>
            <button type="button" className="code-term-close" aria-label={wt("close")} onClick={() => void close(t)}>
              ×
            </button>
          </span>
        ))}
        <button type="button" className="btn btn-small btn-primary" onClick={start} data-testid="new-terminal">
          {wt("newTerminal")}
        </button>
      </div>
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      {terms.length === 0 && <p className="code-muted">{wt("noTerminals")}</p>}
      {terms.map((t) => (
        <div key={t.key} hidden={shown?.key !== t.key}>
          <TermScreen folder={folder} id={t.id} attach={t.attach} ended={t.ended} onOpened={(id) => opened(t.key, id)} onFailed={(err) => failed(t.key, err)} />
          {t.ended && <p className="code-muted">{wt("ended")}</p>}
        </div>
      ))}
    </div>
  );
}

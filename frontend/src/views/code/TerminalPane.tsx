// Terminals of a code folder: each an interactive shell in the sandbox, shown in a real terminal
// emulator (xterm). Keystrokes go out with term_write; output comes back as "code-event" records
// of kind "term" and the end as "term_exit".
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import { onCodeEvent } from "../../api/subscriptions";
import { errorText } from "./Forms";
import { call } from "./model";
import { useWorkspaceText } from "./workspaceTexts";

/** One open terminal's screen. */
function TermScreen({ id, ended }: { id: string; ended: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  useEffect(() => {
    const t = new Terminal({ convertEol: false, cursorBlink: true, fontSize: 13, scrollback: 5000 });
    term.current = t;
    if (host.current) t.open(host.current);
    // One write at a time, in the order typed: separate requests can overtake each other on a busy
    // machine ("ls\r" reaching the shell as "sl\r"); keys typed while a write is out go next, together.
    let pending = "";
    let sending = false;
    const flush = async () => {
      if (sending) return;
      sending = true;
      while (pending !== "") {
        const data = pending;
        pending = "";
        await call("term_write", { id, data }).catch(() => undefined);
      }
      sending = false;
    };
    const input = t.onData((data) => {
      pending += data;
      void flush();
    });
    const resize = t.onResize(({ cols, rows }) => void call("term_resize", { id, cols, rows }).catch(() => undefined));
    const off = onCodeEvent((ev) => {
      if (ev.kind === "term" && ev.id === id && typeof ev.data === "string") t.write(ev.data);
    });
    return () => {
      off();
      input.dispose();
      resize.dispose();
      t.dispose();
      term.current = null;
    };
  }, [id]);
  useEffect(() => {
    if (!ended || !term.current) return;
    term.current.options.disableStdin = true;
  }, [ended]);
  return <div className="code-term-screen" ref={host} data-testid={`term-${id}`} />;
}

export function TerminalPane({ folder }: { folder: string }) {
  const wt = useWorkspaceText();
  const [terms, setTerms] = useState<{ id: string; ended: boolean }[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(
    () =>
      onCodeEvent((ev) => {
        if (ev.kind === "term_exit" && typeof ev.id === "string") setTerms((list) => list.map((t) => (t.id === ev.id ? { ...t, ended: true } : t)));
      }),
    [],
  );
  // Terminals end with the view.
  const open = useRef<string[]>([]);
  useEffect(() => {
    open.current = terms.filter((t) => !t.ended).map((t) => t.id);
  }, [terms]);
  useEffect(() => () => open.current.forEach((id) => void call("term_close", { id }).catch(() => undefined)), []);

  const start = async () => {
    setError(null);
    try {
      const r = await call<{ id: string }>("term_open", { folder, cols: 100, rows: 28 });
      setTerms((list) => [...list, { id: r.id, ended: false }]);
      setActive(r.id);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const close = async (id: string) => {
    await call("term_close", { id }).catch(() => undefined);
    setTerms((list) => list.filter((t) => t.id !== id));
    setActive((a) => (a === id ? null : a));
  };

  const shown = terms.find((t) => t.id === active) ?? terms[terms.length - 1];
  return (
    <div className="code-term" data-testid="terminal-pane">
      <div className="code-git-bar" role="tablist" aria-label={wt("terminals")}>
        {terms.map((t, i) => (
          <span key={t.id} className={shown?.id === t.id ? "code-tab code-tab-on" : "code-tab"}>
            <button type="button" role="tab" aria-selected={shown?.id === t.id} className="code-term-tab" onClick={() => setActive(t.id)}>
              {`${i + 1}${t.ended ? " ✕" : ""}`}
            </button>
            <button type="button" className="code-term-close" aria-label={wt("close")} onClick={() => void close(t.id)}>
              ×
            </button>
          </span>
        ))}
        <button type="button" className="btn btn-small btn-primary" onClick={() => void start()} data-testid="new-terminal">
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
        <div key={t.id} hidden={shown?.id !== t.id}>
          <TermScreen id={t.id} ended={t.ended} />
          {t.ended && <p className="code-muted">{wt("ended")}</p>}
        </div>
      ))}
    </div>
  );
}

// The heartbeat assistant: the user says in words what should happen; the core's assistant asks
// one question at a time (with tappable answers) until it proposes a finished heartbeat, which
// opens in the editor for the user to check and save. The dialogue lives here, not in the core.
import { useState } from "react";
import * as api from "../../api/commands";
import type { Heartbeat } from "../../api/types";
import { useI18n } from "../../i18n";
import { useHeartbeatText } from "./texts";

export interface Turn {
  role: "user" | "assistant";
  text: string;
}

export type AssistAnswer =
  | { kind: "question"; question: string; options: string[] }
  | { kind: "draft"; summary: string; heartbeat: Partial<Heartbeat> };

/** Reads the core's answer; anything else is refused rather than shown half. */
export function readAnswer(value: unknown): AssistAnswer | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (v.kind === "question" && typeof v.question === "string")
    return { kind: "question", question: v.question, options: Array.isArray(v.options) ? v.options.filter((o): o is string => typeof o === "string") : [] };
  if (v.kind === "draft" && v.heartbeat && typeof v.heartbeat === "object")
    return { kind: "draft", summary: typeof v.summary === "string" ? v.summary : "", heartbeat: v.heartbeat as Partial<Heartbeat> };
  return null;
}

/** A new record from a draft: no id or project yet, so saving creates it in the active project. */
export function heartbeatFromDraft(d: Partial<Heartbeat>): Heartbeat {
  return { ...d, id: "", project: "", name: String(d.name ?? ""), prompt: String(d.prompt ?? ""), enabled: d.enabled !== false, schedule: d.schedule ?? { kind: "interval", minutes: 60 } } as Heartbeat;
}

export function Assistant(props: { onDraft: (heartbeat: Heartbeat, summary: string) => void; onClose: () => void }) {
  const { lang } = useI18n();
  const h = useHeartbeatText();
  const [turns, setTurns] = useState<Turn[]>([]);
  const [options, setOptions] = useState<string[]>([]);
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const send = async (text: string) => {
    const said = text.trim();
    if (!said || busy) return;
    const next: Turn[] = [...turns, { role: "user", text: said }];
    setTurns(next);
    setInput("");
    setOptions([]);
    setError("");
    setBusy(true);
    try {
      const answer = readAnswer(await api.heartbeatAssist({ turns: next, lang }));
      if (!answer) throw new Error("?");
      if (answer.kind === "question") {
        setTurns([...next, { role: "assistant", text: answer.question }]);
        setOptions(answer.options);
      } else {
        props.onDraft(heartbeatFromDraft(answer.heartbeat), answer.summary);
      }
    } catch (err) {
      // The turn stays out of the dialogue, so the user can send it again.
      setTurns(turns);
      setInput(said);
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="card hb-assist" data-testid="hb-assistant" onSubmit={(e) => { e.preventDefault(); void send(input); }}>
      <p className="muted">{h("assistIntro")}</p>
      <ol className="hb-dialogue" data-testid="hb-dialogue">
        {turns.map((t, i) => (
          <li key={i} className={t.role === "user" ? "hb-said" : "hb-asked"}>{t.text}</li>
        ))}
      </ol>
      {options.length > 0 && (
        <div className="actions" data-testid="hb-options">
          {options.map((o, i) => (
            <button key={i} type="button" className="btn" disabled={busy} onClick={() => void send(o)}>{o}</button>
          ))}
        </div>
      )}
      <textarea rows={2} value={input} placeholder={h("assistPlaceholder")} onChange={(e) => setInput(e.target.value)} data-testid="hb-assist-input" />
      {busy && <p className="muted" role="status">{h("assistThinking")}</p>}
      {error && <p className="error" role="alert" data-testid="hb-assist-error">{error}</p>}
      <div className="actions">
        <button type="submit" className="btn btn-primary" disabled={busy || !input.trim()} data-testid="hb-assist-send">{h("assistSend")}</button>
        <button type="button" className="btn" onClick={() => { setTurns([]); setOptions([]); setError(""); }} disabled={busy}>{h("assistRestart")}</button>
        <button type="button" className="btn" onClick={props.onClose}>{h("cancel")}</button>
      </div>
    </form>
  );
}

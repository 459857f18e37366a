// The AI tab's model watch (the last and next catalogue check, the models that appeared, the
// configured models switched to newer ones, a check on demand) and the learned routes (how many
// outcomes routing has learned, and forgetting them).
import { useState } from "react";
import * as api from "../api/commands";
import { Loaded } from "../components/States";
import { useI18n } from "../i18n";
import { useCommand } from "../state/useCommand";
import { MODEL_TEXT_KEYS, useModelText, type ModelText, type ModelTextKey } from "./texts";
import "./models.css";

interface WatchView {
  last_check: string;
  next_check: string;
  found: { provider: string; id: string; found_at: string }[];
  upgrades: { kind: string; from: string; to: string; at: string }[];
}

export function readWatch(answer: unknown): WatchView {
  const o = (answer ?? {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const rows = (v: unknown) => (Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as Record<string, unknown>[]) : []);
  return {
    last_check: text(o.last_check),
    next_check: text(o.next_check),
    found: rows(o.found).map((f) => ({ provider: text(f.provider), id: text(f.id), found_at: text(f.found_at) })),
    upgrades: rows(o.upgrades).map((u) => ({ kind: text(u.kind), from: text(u.from), to: text(u.to), at: text(u.at) })),
  };
}

function kindWord(mt: ModelText, kind: string): string {
  // The local server's own upgrade says "local", the catalogue check's "ollama": both are the local model.
  const key = ("upgradeKind_" + (kind === "local" ? "ollama" : kind)) as ModelTextKey;
  return MODEL_TEXT_KEYS.includes(key) ? mt(key) : kind;
}

function when(value: string, locale: string): string {
  const t = Date.parse(value);
  return Number.isNaN(t) ? value : new Date(t).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}

export function ModelWatchPanel() {
  const mt = useModelText();
  const { locale } = useI18n();
  const [watch, setWatch] = useState<WatchView | null>(null);
  const [loaded, reload] = useCommand(() => api.getModelWatch().then(readWatch));
  const kindText = (kind: string) => kindWord(mt, kind);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const checkNow = async () => {
    setChecking(true);
    setError(null);
    try {
      setWatch(readWatch(await api.checkModelsNow()));
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setChecking(false);
    }
  };
  return (
    <div className="panel model-watch" data-testid="model-watch">
      <div className="routing-head">
        <h4>{mt("watchTitle")}</h4>
        <button type="button" className="btn btn-small" disabled={checking} onClick={() => void checkNow()} data-testid="check-models-now">
          {checking ? mt("checking") : mt("checkNow")}
        </button>
      </div>
      <Loaded value={watch ? { state: "ready", data: watch } : loaded} onRetry={reload}>
        {(w) => (
          <>
            {w.last_check ? (
              <p className="field-hint" data-testid="watch-last">
                {mt("lastCheck", when(w.last_check, locale))}
                {w.next_check && " · " + mt("nextCheck", when(w.next_check, locale))}
              </p>
            ) : (
              <p className="field-hint" data-testid="watch-last">
                {mt("neverChecked")}
              </p>
            )}
            {w.upgrades.length > 0 && (
              <>
                <h5>{mt("upgrades")}</h5>
                <ul className="value-list" data-testid="watch-upgrades">
                  {w.upgrades.map((u, i) => (
                    <li key={i}>
                      {kindText(u.kind)}: <span className="mono">{u.from}</span> → <span className="mono">{u.to}</span>
                    </li>
                  ))}
                </ul>
              </>
            )}
            <h5>{mt("found")}</h5>
            {w.found.length === 0 ? (
              <p className="hint">{mt("noneFound")}</p>
            ) : (
              <ul className="value-list" data-testid="watch-found">
                {w.found.map((f) => (
                  <li key={f.provider + "/" + f.id}>
                    <span className="mono">{f.id}</span> <span className="model-menu-detail">{f.provider}</span>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </Loaded>
      {error && (
        <p className="save-note save-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

export function LearnedRoutesPanel() {
  const mt = useModelText();
  const [count, reload] = useCommand(() => api.routeLearned() as Promise<number>);
  const [note, setNote] = useState<string | null>(null);
  const forget = async () => {
    try {
      const n = await api.forgetRouteLearned();
      setNote(mt("forgotten", typeof n === "number" ? n : 0));
    } catch (err) {
      setNote(err instanceof Error ? err.message : String(err));
    }
    reload();
  };
  return (
    <div className="panel learned-routes" data-testid="learned-routes">
      <h4>{mt("learnedTitle")}</h4>
      <Loaded value={count} onRetry={reload}>
        {(n) => (
          <div className="routing-head">
            <span data-testid="learned-count">{mt("learnedCount", typeof n === "number" ? n : 0)}</span>
            <button type="button" className="btn btn-small" disabled={!(typeof n === "number" && n > 0)} onClick={() => void forget()} data-testid="forget-learned">
              {mt("forget")}
            </button>
          </div>
        )}
      </Loaded>
      {note && (
        <p className="save-note" role="status">
          {note}
        </p>
      )}
    </div>
  );
}

// The chat's model menu beside the composer: the automatic entries and each route's models from the
// core, grouped by route (named in words), with the effort; a pick is stored with set_chat_choice.
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../api/commands";
import { onLlmEvent } from "../api/subscriptions";
import { useI18n } from "../i18n";
import { useOptionalSettings } from "../state/settings";
import { byTier, choiceDetail, choiceLabel, currentLabel, EFFORTS, effortWord, readChoices, TIERS, tierWord, type ChoiceList } from "./choices";
import { useModelText } from "./texts";
import "./models.css";

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** The project a chat's tasks run in: its own model and effort, where it has them, stand in for
 *  the chat's choice, so the button names what answers. */
export interface MenuProject {
  name: string;
  model?: string;
  effort?: string;
}

export function ModelMenu({ onSetUp, project }: { onSetUp?: () => void; project?: MenuProject | null }) {
  const mt = useModelText();
  const { locale, lang } = useI18n();
  const settings = useOptionalSettings();
  const current = settings?.current ?? null;
  const reload = settings?.reload;
  const present = settings !== null;
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<ChoiceList | null>(null);
  const [filter, setFilter] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const stored = typeof current?.chat_model === "string" ? current.chat_model : "";
  const effort = typeof current?.chat_effort === "string" ? current.chat_effort : "high";

  const load = useCallback(() => {
    if (!present) return;
    api.chatModels().then(
      (answer) => setList(readChoices(answer)),
      (err) => setError(errorText(err)),
    );
  }, [present]);
  // The list is read when the chat opens (for the button's label), after a switch of language
  // (the core names some entries in it) and again each time the menu opens: keys and switches
  // change what it holds.
  useEffect(load, [load, lang]);
  useEffect(() => {
    if (open) load();
  }, [open, load]);
  // The core answers at once from what it knows and says when a provider's list has arrived
  // ("model_lists") or the model watch changed the models ("models").
  useEffect(() => onLlmEvent((e) => (e.kind === "model_lists" || e.kind === "models") && load()), [load]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    const onDown = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && setOpen(false);
    window.addEventListener("keydown", onKey);
    window.addEventListener("mousedown", onDown);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("mousedown", onDown);
    };
  }, [open]);

  const choose = async (model: string, nextEffort: string) => {
    setSaving(true);
    setError(null);
    try {
      await api.setChatChoice({ model, effort: nextEffort });
      reload?.();
      return true;
    } catch (err) {
      setError(mt("notSaved", errorText(err)));
      return false;
    } finally {
      setSaving(false);
    }
  };

  const models = list?.models ?? [];
  const needle = filter.trim().toLowerCase();
  const shown = needle ? models.filter((c) => c.tier === 0 || c.label.toLowerCase().includes(needle) || c.id.toLowerCase().includes(needle)) : models;
  const onlyAutomatic = list !== null && models.every((c) => c.tier === 0);
  const projectModel = project?.model?.trim() ? project.model.trim() : null;
  const label = currentLabel(mt, models, projectModel ?? stored);
  const shownEffort = projectModel && project?.effort ? project.effort : effort;
  if (!present) return null;

  return (
    <div className="model-menu" ref={box}>
      <button
        type="button"
        className="model-menu-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        title={projectModel && project ? mt("projectAnswers", project.name) : mt("menuTitle")}
        onClick={() => setOpen((o) => !o)}
        data-testid="model-menu"
        data-choice={stored}
        data-answers={projectModel ?? stored}
      >
        <span className="model-menu-name">{label}</span>
        <span className="model-menu-effort">{effortWord(mt, shownEffort)}</span>
      </button>
      {open && (
        <div className="model-menu-pop" role="dialog" aria-label={mt("menuTitle")} data-testid="model-menu-pop">
          {projectModel && project && (
            <p className="hint" data-testid="model-menu-project">
              {mt("projectNote", project.name)}
            </p>
          )}
          <div className="model-menu-effort-row" role="radiogroup" aria-label={mt("effort")} data-setting="chat_effort" data-kind="choice">
            <span className="model-menu-heading">{mt("effort")}</span>
            {EFFORTS.map((e) => (
              <button
                key={e}
                type="button"
                role="radio"
                aria-checked={e === effort}
                className={"chip" + (e === effort ? " is-on" : "")}
                disabled={saving}
                onClick={() => void choose(stored, e)}
                data-value={e}
              >
                {effortWord(mt, e)}
              </button>
            ))}
          </div>
          {models.length > 12 && (
            <input className="input model-menu-filter" type="search" placeholder={mt("filter")} aria-label={mt("filter")} value={filter} onChange={(e) => setFilter(e.target.value)} data-testid="model-menu-filter" />
          )}
          {list === null && !error && <p className="hint">{mt("loading")}</p>}
          <div className="model-menu-groups" role="listbox" aria-label={mt("menuTitle")} data-testid="model-menu-list">
            {TIERS.map((tier) => {
              const entries = byTier(shown, tier);
              if (entries.length === 0) return null;
              return (
                <div key={tier} className="model-menu-group" role="group" aria-label={tierWord(mt, tier)} data-tier={tier}>
                  <div className="model-menu-heading">{tierWord(mt, tier)}</div>
                  {entries.map((c) => {
                    const picked = c.id === stored || (c.id === "" && stored === "auto");
                    const detail = choiceDetail(mt, c, locale);
                    return (
                      <button
                        key={c.id}
                        type="button"
                        role="option"
                        aria-selected={picked}
                        className={"model-menu-item" + (picked ? " is-picked" : "")}
                        disabled={saving}
                        onClick={async () => {
                          if (await choose(c.id, effort)) setOpen(false);
                        }}
                        data-choice={c.id}
                      >
                        <span className="model-menu-name">{choiceLabel(mt, c)}</span>
                        {detail && <span className="model-menu-detail">{detail}</span>}
                      </button>
                    );
                  })}
                </div>
              );
            })}
          </div>
          {onlyAutomatic && (
            <div className="model-menu-empty" data-testid="model-menu-empty">
              <p>{mt("noModels")}</p>
              {onSetUp && (
                <button
                  type="button"
                  className="btn btn-small btn-primary"
                  onClick={() => {
                    setOpen(false);
                    onSetUp();
                  }}
                >
                  {mt("setUp")}
                </button>
              )}
            </div>
          )}
          {error && (
            <p className="save-note save-error" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
    </div>
  );
}

// Skills the review replaced or removed: restore one within 30 days.
import { useState } from "react";
import * as api from "../../api/commands";
import { ErrorNote, Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useCommand } from "../../state/useCommand";
import { Section } from "../parts";
import type { TrashEntry } from "./logic";
import { useSkillsTexts } from "./texts";

export function TrashPanel({ refresh = 0, onRestored }: { refresh?: number; onRestored: () => void }) {
  const s = useSkillsTexts();
  const { locale } = useI18n();
  const [entries, reload] = useCommand(() => api.skillsTrash() as Promise<TrashEntry[]>, [refresh]);
  const [failure, setFailure] = useState<string | null>(null);
  const restore = (id: string) =>
    api.skillsRestore({ id }).then(
      () => (setFailure(null), reload(), onRestored()),
      (err) => setFailure(err instanceof Error ? err.message : String(err)),
    );
  return (
    <Section title={s("trashTitle")}>
      <p className="field-hint">{s("trashHint")}</p>
      {failure && <ErrorNote message={failure} />}
      <Loaded value={entries} onRetry={reload}>
        {(list) =>
          list.length === 0 ? (
            <p className="field-hint">{s("trashEmpty")}</p>
          ) : (
            <ul className="rows">
              {list.map((e) => (
                <li key={e.id} className="row" data-testid="trash-entry">
                  <div className="row-main">
                    <span className="row-title">{e.name}</span>
                    <span className="row-sub">{new Date(e.deleted * 1000).toLocaleString(locale)}</span>
                  </div>
                  <button type="button" className="btn btn-small" onClick={() => restore(e.id)}>
                    {s("restore")}
                  </button>
                </li>
              ))}
            </ul>
          )
        }
      </Loaded>
    </Section>
  );
}

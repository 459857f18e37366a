import * as api from "../../api/commands";
import { useState } from "react";
import { ErrorNote, Loaded } from "../../components/States";
import { countText, useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { useCommand } from "../../state/useCommand";
import { MemoryPanels } from "../memory/MemoryPanels";
import { CatalogueSections, RestoreDefaults } from "../catalog/Sections";
import { Section } from "../parts";

// The knowledge base: its folder and each project's vault with its note count, then the current
// vault's notes, the upkeep and the user profile, and the settings of learning.
export default function MemoryTab() {
  const i18n = useI18n();
  const { t } = i18n;
  const { settings } = useSettings();
  const [defaultPath] = useCommand(() => api.getMemoryDefaultPath());
  const [projects, reloadProjects] = useCommand(() => api.listProjects());
  // The project's note of checks (how VELK checks its work), written into its knowledge base.
  const [checks, setChecks] = useState<{ ok: boolean; text: string } | null>(null);
  const checksNote = async (id: string) => {
    try {
      const note = (await api.verifySetup({ id })) as { path?: string } | null;
      setChecks({ ok: true, text: note?.path ?? "" });
    } catch (err) {
      setChecks({ ok: false, text: err instanceof Error ? err.message : String(err) });
    }
  };
  const chosen = settings.state === "ready" ? String((settings.data as Record<string, unknown>).memory_vault_path ?? "").trim() : "";
  return (
    <div className="tab" data-testid="tab-memory">
      <Section title={t("memory.vault")}>
        <dl className="kv">
          <div className="kv-row">
            <dt>{t("memory.vault")}</dt>
            <dd className="mono" data-testid="memory-vault">
              {chosen || (defaultPath.state === "ready" ? String(defaultPath.data) : "…")}
            </dd>
          </div>
          <div className="kv-row">
            <dt>{t("memory.defaultVault")}</dt>
            <dd className="mono">{defaultPath.state === "ready" ? String(defaultPath.data) : "…"}</dd>
          </div>
        </dl>
      </Section>
      <Section title={t("memory.projectVaults")}>
        <Loaded value={projects} onRetry={reloadProjects}>
          {(list) => (
            <dl className="kv" data-testid="memory-projects">
              {(Array.isArray(list) ? list : []).map((p) => (
                <div key={p.id} className="kv-row">
                  <dt>
                    {p.name} · {countText(i18n, p.notes ?? 0, "projects.notesOne", "projects.notes")}
                  </dt>
                  <dd className="mono">
                    {p.vault ?? ""}{" "}
                    <button type="button" className="btn btn-small" onClick={() => void checksNote(p.id)} data-testid="verify-setup">
                      {t("verify.create")}
                    </button>
                  </dd>
                </div>
              ))}
            </dl>
          )}
        </Loaded>
        {checks && (checks.ok ? <p className="save-note save-ok" role="status">{t("verify.created", checks.text)}</p> : <ErrorNote message={checks.text} />)}
      </Section>
      <CatalogueSections tab="memory" />
      <MemoryPanels />
      <RestoreDefaults tab="memory" />
    </div>
  );
}

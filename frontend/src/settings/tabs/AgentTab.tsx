import { useState } from "react";
import * as api from "../../api/commands";
import { Toggle } from "../../components/MenuSelect";
import { Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { CatalogueSections, MoreSettings } from "../catalog/Sections";
import { Section, useSave } from "../parts";
import { StylesPanel } from "../panels/StylesPanel";
import { VoicePanel } from "../panels/VoicePanel";

export default function AgentTab() {
  const { t } = useI18n();
  const { settings, reload } = useSettings();
  const { save, note } = useSave();
  const [pageFailure, setPageFailure] = useState("");
  const openPage = (kind: "sound" | "microphone") => {
    setPageFailure("");
    api.openSystemSettings({ kind }).catch((err: unknown) => setPageFailure(err instanceof Error ? err.message : String(err)));
  };
  return (
    <div className="tab" data-testid="tab-agent">
      <CatalogueSections tab="agent" />
      <Loaded value={settings} onRetry={reload}>
        {(s) => (
          <Section aside={note}>
            <Toggle label={t("agent.suggestions")} hint={t("agent.suggestionsHint")} checked={s.next_suggestions !== false} onChange={(v) => save({ next_suggestions: v })} />
          </Section>
        )}
      </Loaded>
      <StylesPanel />
      <VoicePanel />
      <Section title={t("systemPages.title")}>
        <div className="field" data-testid="system-pages">
          <div className="field-text">
            <p className="field-hint">{t("systemPages.hint")}</p>
            {pageFailure && (
              <p className="field-error" role="alert">
                {pageFailure}
              </p>
            )}
          </div>
          <div className="row">
            <button type="button" className="btn" onClick={() => openPage("sound")}>
              {t("systemPages.sound")}
            </button>
            <button type="button" className="btn" onClick={() => openPage("microphone")}>
              {t("systemPages.microphone")}
            </button>
          </div>
        </div>
      </Section>
      <MoreSettings tab="agent" />
    </div>
  );
}

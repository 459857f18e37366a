import { useId, useState } from "react";
import * as api from "../../api/commands";
import { MenuSelect, Toggle } from "../../components/MenuSelect";
import { Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { useCommand } from "../../state/useCommand";
import { Section, ValueView, useSave } from "../parts";
import { VoicePanel } from "../panels/VoicePanel";

function NumberField({ label, hint, value, onCommit }: { label: string; hint: string; value: number; onCommit: (n: number) => void }) {
  const [text, setText] = useState(String(value));
  const id = useId();
  const commit = () => {
    const n = Number(text);
    if (Number.isInteger(n) && n >= 0 && n !== value) onCommit(n);
    else setText(String(value));
  };
  return (
    <div className="field">
      <div className="field-text">
        <label htmlFor={id}>{label}</label>
        <p className="field-hint">{hint}</p>
      </div>
      <input id={id} className="input input-num" type="number" min={0} value={text} onChange={(e) => setText(e.target.value)} onBlur={commit} onKeyDown={(e) => e.key === "Enter" && commit()} data-testid="max-steps" />
    </div>
  );
}

export default function AgentTab() {
  const { t } = useI18n();
  const { settings, reload } = useSettings();
  const { save, note } = useSave();
  const [styles] = useCommand(() => api.listStyles());
  const [pageFailure, setPageFailure] = useState("");
  const openPage = (kind: "sound" | "microphone") => {
    setPageFailure("");
    api.openSystemSettings({ kind }).catch((err: unknown) => setPageFailure(err instanceof Error ? err.message : String(err)));
  };
  return (
    <div className="tab" data-testid="tab-agent">
      <Loaded value={settings} onRetry={reload}>
        {(s) => (
          <Section aside={note}>
            <NumberField label={t("agent.maxSteps")} hint={t("agent.maxStepsHint")} value={typeof s.max_steps === "number" ? s.max_steps : 0} onCommit={(n) => save({ max_steps: n })} />
            <MenuSelect
              label={t("agent.autonomy")}
              hint={t("agent.autonomyHint")}
              value={typeof s.autonomy === "string" ? s.autonomy : "balanced"}
              options={[
                { value: "careful", label: t("agent.autonomy.careful") },
                { value: "balanced", label: t("agent.autonomy.balanced") },
                { value: "free", label: t("agent.autonomy.free") },
              ]}
              onChange={(v) => save({ autonomy: v })}
            />
            <Toggle label={t("agent.suggestions")} hint={t("agent.suggestionsHint")} checked={s.next_suggestions !== false} onChange={(v) => save({ next_suggestions: v })} />
          </Section>
        )}
      </Loaded>
      <VoicePanel />
      <Section title={t("agent.styles")}>
        <Loaded value={styles}>{(v) => <ValueView value={v} />}</Loaded>
      </Section>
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
    </div>
  );
}

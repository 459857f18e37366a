// The providers' API keys (the settings' `api_keys`): the core only ever sends them masked
// ("••••" and the last four characters); a new key replaces the stored one, a masked value sent
// back keeps it.
import { useState } from "react";
import { saveOpenrouterKey } from "../../api/commands";
import type { AppSettings } from "../../api/types";
import { useOptionalSettings } from "../../state/settings";
import { useI18n } from "../../i18n";
import { KeyCheckButton } from "./providers/KeyCheck";

export const PROVIDERS: { id: string; name: string }[] = [
  { id: "openrouter", name: "OpenRouter" },
  { id: "openai", name: "OpenAI" },
  { id: "anthropic", name: "Anthropic" },
  { id: "gemini", name: "Google Gemini" },
  { id: "xai", name: "xAI" },
  { id: "cerebras", name: "Cerebras" },
  { id: "mistral", name: "Mistral" },
  { id: "github", name: "GitHub Models" },
  { id: "higgsfield", name: "Higgsfield" },
];

export function ProviderKeys({ settings, save }: { settings: AppSettings; save: (p: Partial<AppSettings>) => Promise<void> }) {
  const { t } = useI18n();
  const stored = settings.api_keys ?? {};
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const reload = useOptionalSettings()?.reload;
  const store = async (id: string, value: string) => {
    // The OpenRouter key has a command of its own, which also applies it at once.
    if (id === "openrouter") {
      await saveOpenrouterKey({ key: value });
      reload?.();
    } else {
      await save({ api_keys: { ...stored, [id]: value } });
    }
    setDrafts((d) => ({ ...d, [id]: "" }));
  };
  return (
    <div className="provider-keys" data-testid="provider-keys">
      <p className="field-hint">{t("keys.hint")}</p>
      {PROVIDERS.map((p) => {
        const current = stored[p.id] ?? "";
        const draft = drafts[p.id] ?? "";
        return (
          <form
            key={p.id}
            className="key-row"
            onSubmit={(e) => {
              e.preventDefault();
              if (draft.trim()) void store(p.id, draft.trim());
            }}
          >
            <label htmlFor={"key-" + p.id}>{p.name}</label>
            <input
              id={"key-" + p.id}
              className="input mono"
              type="password"
              autoComplete="off"
              spellCheck={false}
              placeholder={current ? current : t("keys.placeholder")}
              value={draft}
              onChange={(e) => setDrafts((d) => ({ ...d, [p.id]: e.target.value }))}
              data-testid={"key-" + p.id}
            />
            <span className={"pill " + (current ? "pill-accent" : "pill-muted")} data-testid={"key-state-" + p.id}>
              {current ? t("keys.set") + " " + current : t("keys.missing")}
            </span>
            {draft.trim() ? (
              <button type="submit" className="btn btn-small btn-primary" data-testid={"key-save-" + p.id}>
                {t("common.save")}
              </button>
            ) : (
              <button type="button" className="btn btn-small" disabled={!current} onClick={() => void store(p.id, "")}>
                {t("keys.clear")}
              </button>
            )}
            <KeyCheckButton provider={p.id} draft={draft} />
          </form>
        );
      })}
    </div>
  );
}

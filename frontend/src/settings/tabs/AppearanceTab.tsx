import { useState } from "react";
import { isUnavailable } from "../../api/bridge";
import { MenuSelect, Segmented } from "../../components/MenuSelect";
import { Loaded } from "../../components/States";
import { MoonIcon, SunIcon, LaptopIcon } from "../../components/icons";
import { LANGUAGES, toLangCode, useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { normalizeTheme, type ThemeSetting } from "../../state/theme";
import { CatalogueSections, RestoreDefaults } from "../catalog/Sections";
import { HotkeysPanel } from "../panels/HotkeysPanel";
import { Section } from "../parts";

// The record's fields this tab draws with its own controls: the language, the theme, the shortcuts.
const APPEARANCE_OWN = ["language", "ui_theme", "hotkeys"] as const;

export default function AppearanceTab() {
  const { t } = useI18n();
  const { settings, languageInfo, setLanguage, setTheme, reload } = useSettings();
  // What became of the last change, kept as a kind and put into words when shown: a language
  // switch must not leave the note in the language before it.
  const [outcome, setOutcome] = useState<{ kind: "saved" | "unavailable" | "error"; text?: string } | null>(null);
  const note =
    outcome?.kind === "saved" ? t("common.saved") : outcome?.kind === "unavailable" ? t("common.unavailable.short") : outcome ? t("common.error", outcome.text ?? "") : null;

  const run = (p: Promise<unknown>) =>
    p.then(
      () => setOutcome({ kind: "saved" }),
      (err) => setOutcome(isUnavailable(err) ? { kind: "unavailable" } : { kind: "error", text: err instanceof Error ? err.message : String(err) }),
    );

  const systemName = LANGUAGES.find((l) => l.code === toLangCode(languageInfo?.system))?.name ?? "English";

  return (
    <div className="tab" data-testid="tab-appearance">
      <Loaded value={settings} onRetry={reload}>
        {(s) => (
          <>
            <Section aside={note && <span className="save-note" role="status">{note}</span>}>
              <MenuSelect
                label={t("appearance.language")}
                hint={t("appearance.languageHint")}
                value={typeof s.language === "string" && s.language !== "" ? s.language : "auto"}
                testId="language-select"
                options={[{ value: "auto", label: t("appearance.auto", systemName) }, ...LANGUAGES.map((l) => ({ value: l.code, label: l.name }))]}
                onChange={(v) => run(setLanguage(v))}
              />
              <div className="field">
                <div className="field-text">
                  <span className="field-label">{t("appearance.theme")}</span>
                  <p className="field-hint">{t("appearance.themeHint")}</p>
                </div>
                <Segmented<ThemeSetting>
                  label={t("appearance.theme")}
                  value={normalizeTheme(s.ui_theme)}
                  testId="theme-switch"
                  onChange={(v) => run(setTheme(v))}
                  options={[
                    { value: "light", label: t("appearance.light"), icon: <SunIcon size={15} /> },
                    { value: "dark", label: t("appearance.dark"), icon: <MoonIcon size={15} /> },
                    { value: "system", label: t("appearance.system"), icon: <LaptopIcon size={15} /> },
                  ]}
                />
              </div>
            </Section>
          </>
        )}
      </Loaded>
      <CatalogueSections tab="appearance" />
      <HotkeysPanel />
      <RestoreDefaults tab="appearance" own={APPEARANCE_OWN} />
    </div>
  );
}

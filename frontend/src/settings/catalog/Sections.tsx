// The settings of one tab, drawn from the catalogue: the basic ones in their sections, the
// expert ones behind the tab's "more" fold.
import { useState } from "react";
import * as api from "../../api/commands";
import type { AppSettings } from "../../api/types";
import { ErrorNote, Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import type { TabId } from "../SettingsView";
import { Section } from "../parts";
import { sectionsOf, settingsOfTab } from "./layout";
import { SettingField, valueOf } from "./SettingField";
import { fill, useCatalogueTexts, type SectionId } from "./texts";
import type { CatalogueEntry } from "./types";

/** Sections of settings, each titled by its group, once the settings are loaded. */
function SectionList({ sections }: { sections: { id: SectionId; entries: CatalogueEntry[] }[] }) {
  const ct = useCatalogueTexts();
  const { settings, reload } = useSettings();
  return (
    <Loaded value={settings} onRetry={reload}>
      {() => (
        <>
          {sections.map((s) => (
            <Section key={s.id} title={ct.sections[s.id]}>
              <div className="setting-group" data-section={s.id}>
                {s.entries.map((e) => (
                  <SettingField key={e.key} entry={e} />
                ))}
              </div>
            </Section>
          ))}
        </>
      )}
    </Loaded>
  );
}

/** The basic settings of a tab, one titled section per group. */
export function CatalogueSections({ tab, skip = [] }: { tab: TabId; skip?: SectionId[] }) {
  const sections = sectionsOf(tab, "basic").filter((s) => !skip.includes(s.id));
  if (sections.length === 0) return null;
  return <SectionList sections={sections} />;
}

/** The settings of one section and tier without a frame of their own, for a panel that holds them. */
export function CatalogueFields({ tab, section, tier }: { tab: TabId; section: SectionId; tier: "basic" | "expert" }) {
  const { current } = useSettings();
  const entries = sectionsOf(tab, tier).find((s) => s.id === section)?.entries ?? [];
  if (!current || entries.length === 0) return null;
  return (
    <div className="setting-group" data-section={section}>
      {entries.map((e) => (
        <SettingField key={e.key} entry={e} />
      ))}
    </div>
  );
}

/** The tab's expert settings, folded away under "More settings". */
export function MoreSettings({ tab }: { tab: TabId }) {
  const ct = useCatalogueTexts();
  const sections = sectionsOf(tab, "expert");
  if (sections.length === 0) return null;
  return (
    <details className="more-settings" data-testid="more-settings">
      <summary>{ct.more}</summary>
      <p className="field-hint">{ct.moreHint}</p>
      <SectionList sections={sections} />
      <RestoreDefaults tab={tab} />
    </details>
  );
}

/** Sets the tab's settings back to the record's defaults (the core's, not the catalogue's copy),
 *  saving the whole record with everything else as it is: the catalogue's settings of the tab and
 *  `own`, the record's fields the tab draws with controls of its own (a language menu, a theme
 *  switch, the shortcuts), so that every control of the tab shows its default after it. Inside the
 *  "more" fold where the tab has one, at the tab's end where it has none. */
export function RestoreDefaults({ tab, own = [] }: { tab: TabId; own?: readonly string[] }) {
  const { t } = useI18n();
  const ct = useCatalogueTexts();
  const { reload, current } = useSettings();
  const [asking, setAsking] = useState(false);
  // The protected settings of the tab that a restore would change, named in the question.
  const guarded = settingsOfTab(tab).filter((e) => e.guarded && JSON.stringify(valueOf(e, current)) !== JSON.stringify(e.default));
  const [done, setDone] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const restore = async () => {
    setAsking(false);
    setFailure(null);
    try {
      const [defaults, fresh] = await Promise.all([api.defaultSettings(), api.getSettings()]);
      const record: AppSettings = { ...fresh };
      for (const key of [...settingsOfTab(tab).map((e) => e.key), ...own]) if (key in defaults) record[key] = defaults[key];
      await api.saveSettings({ newSettings: record });
      setDone(true);
    } catch (err) {
      setFailure(err instanceof Error ? err.message : String(err));
    }
    reload();
  };
  return (
    <div className="restore-defaults">
      {asking ? (
        <div className="guard-ask" role="alertdialog" aria-label={t("more.restoreAsk")}>
          <p>{t("more.restoreAsk")}</p>
          {guarded.length > 0 && (
            <p data-testid="restore-guarded">{fill(ct.restoreGuarded, guarded.map((e) => ct.keys[e.key]?.label ?? e.key).join(", "))}</p>
          )}
          <div className="inline-row">
            <button type="button" className="btn btn-small btn-primary" onClick={() => void restore()} data-testid="restore-yes">
              {t("more.restore")}
            </button>
            <button type="button" className="btn btn-small" onClick={() => setAsking(false)}>
              {ct.guardKeep}
            </button>
          </div>
        </div>
      ) : (
        <button type="button" className="btn btn-small" onClick={() => {
            setDone(false);
            setAsking(true);
          }} data-testid="restore-defaults">
          {t("more.restore")}
        </button>
      )}
      {done && (
        <span className="save-note save-ok" role="status">
          {t("more.restored")}
        </span>
      )}
      {failure && <ErrorNote message={failure} />}
    </div>
  );
}

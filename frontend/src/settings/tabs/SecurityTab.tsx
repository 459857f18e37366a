import { useI18n } from "../../i18n";
import { CatalogueSections, MoreSettings } from "../catalog/Sections";
import { Section } from "../parts";
import LocalApiPanel from "../panels/providers/LocalApiPanel";
import { providerText } from "../panels/providers/texts";
import { WorkspacePanel } from "../panels/WorkspacePanel";

export default function SecurityTab() {
  const { lang, t } = useI18n();
  return (
    <div className="tab" data-testid="tab-security">
      <CatalogueSections tab="security" />
      {/* Not a switch: what a project folder brings always waits for the user's word. */}
      <Section title={t("security.projectTools")}>
        <p className="field-hint" data-testid="project-tools">
          {t("security.projectToolsNote")}
        </p>
      </Section>
      <WorkspacePanel />
      <Section title={providerText(lang, "apiTitle")}>
        <LocalApiPanel />
      </Section>
      <MoreSettings tab="security" />
    </div>
  );
}

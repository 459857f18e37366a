import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { ReadSection } from "./readTab";
import { Section } from "../parts";
import LocalApiPanel from "../panels/providers/LocalApiPanel";
import { providerText } from "../panels/providers/texts";

export default function SecurityTab() {
  const { t, lang } = useI18n();
  return (
    <div className="tab" data-testid="tab-security">
      <ReadSection title={t("security.workspace")} load={() => api.getHostWorkspacePath()} />
      <ReadSection title={t("security.defaultWorkspace")} load={() => api.getDefaultWorkspacePath()} />
      <Section title={providerText(lang, "apiTitle")}>
        <LocalApiPanel />
      </Section>
    </div>
  );
}

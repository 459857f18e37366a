import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { ReadSection } from "./readTab";

export default function SkillsTab() {
  const { t } = useI18n();
  return (
    <div className="tab" data-testid="tab-skills">
      <ReadSection title={t("skills.installed")} load={() => api.listSkills()} />
    </div>
  );
}

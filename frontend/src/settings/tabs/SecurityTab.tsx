import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { ReadSection } from "./readTab";

export default function SecurityTab() {
  const { t } = useI18n();
  return (
    <div className="tab" data-testid="tab-security">
      <ReadSection title={t("security.workspace")} load={() => api.getHostWorkspacePath()} />
      <ReadSection title={t("security.defaultWorkspace")} load={() => api.getDefaultWorkspacePath()} />
    </div>
  );
}

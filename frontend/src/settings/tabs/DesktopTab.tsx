import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { ReadSection } from "./readTab";

export default function DesktopTab() {
  const { t } = useI18n();
  return (
    <div className="tab" data-testid="tab-desktop">
      <ReadSection title={t("desktop.title")} load={() => api.getDesktopStatus()} />
      <ReadSection title={t("system.sandbox")} load={() => api.sandboxEngineInfo()} />
    </div>
  );
}

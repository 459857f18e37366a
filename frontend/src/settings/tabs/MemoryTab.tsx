import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { ReadSection } from "./readTab";

export default function MemoryTab() {
  const { t } = useI18n();
  return (
    <div className="tab" data-testid="tab-memory">
      <ReadSection title={t("memory.overview")} load={() => api.getMemoryOverview()} />
      <ReadSection title={t("memory.upkeep")} load={() => api.getMemoryUpkeepStatus()} />
    </div>
  );
}

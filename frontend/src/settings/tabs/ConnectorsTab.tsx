import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { ReadSection } from "./readTab";

export default function ConnectorsTab() {
  const { t } = useI18n();
  return (
    <div className="tab" data-testid="tab-connectors">
      <ReadSection title={t("connectors.mcp")} load={() => api.chatMcpStatus()} />
    </div>
  );
}

import * as api from "../../api/commands";
import { Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { ConnectorsPanel } from "../panels/connectors/ConnectorsPanel";
import { UserMcpPanel } from "../panels/connectors/UserMcpPanel";
import { ReadSection } from "./readTab";

export default function ConnectorsTab() {
  const { t } = useI18n();
  const { settings, reload, patch } = useSettings();
  return (
    <div className="tab" data-testid="tab-connectors">
      <Loaded value={settings} onRetry={reload}>
        {(s) => (
          <ConnectorsPanel
            settings={s}
            save={async (p) => {
              await patch(p);
            }}
          />
        )}
      </Loaded>
      <ReadSection title={t("connectors.mcp")} load={() => api.chatMcpStatus()} />
      <UserMcpPanel />
    </div>
  );
}

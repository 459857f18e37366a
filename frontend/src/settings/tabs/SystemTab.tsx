import * as api from "../../api/commands";
import { Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { SandboxPanel } from "../../sandbox/SandboxPanel";
import { useSettings } from "../../state/settings";
import { ToolsetsPanel } from "../panels/connectors/ToolsetsPanel";
import { MoreSettings } from "../catalog/Sections";
import { ReadSection } from "./readTab";

export default function SystemTab() {
  const { t } = useI18n();
  const { settings, reload } = useSettings();
  return (
    <div className="tab" data-testid="tab-system">
      <ReadSection title={t("system.hardware")} load={() => api.getHardwareInfo({})} />
      <SandboxPanel />
      <Loaded value={settings} onRetry={reload}>
        {(s) => <ToolsetsPanel settings={s} />}
      </Loaded>
      <MoreSettings tab="system" />
    </div>
  );
}

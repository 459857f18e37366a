import * as api from "../../api/commands";
import { Toggle } from "../../components/MenuSelect";
import { Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { SandboxPanel } from "../../sandbox/SandboxPanel";
import { useSettings } from "../../state/settings";
import { ToolsetsPanel } from "../panels/connectors/ToolsetsPanel";
import { Section, useSave } from "../parts";
import { ReadSection } from "./readTab";

export default function SystemTab() {
  const { t } = useI18n();
  const { settings, reload } = useSettings();
  const { save, note } = useSave();
  return (
    <div className="tab" data-testid="tab-system">
      <Loaded value={settings} onRetry={reload}>
        {(s) => (
          <Section aside={note}>
            <Toggle label={t("system.closeToTray")} checked={s.close_to_tray === true} onChange={(v) => save({ close_to_tray: v })} />
            <Toggle label={t("system.notifications")} checked={s.notifications !== false} onChange={(v) => save({ notifications: v })} />
          </Section>
        )}
      </Loaded>
      <ReadSection title={t("system.hardware")} load={() => api.getHardwareInfo({})} />
      <SandboxPanel />
      <Loaded value={settings} onRetry={reload}>
        {(s) => <ToolsetsPanel settings={s} />}
      </Loaded>
    </div>
  );
}

import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { CatalogueSections, MoreSettings } from "../catalog/Sections";
import { DesktopTools } from "../panels/DesktopTools";
import { ReadSection } from "./readTab";

export default function DesktopTab() {
  const { t } = useI18n();
  return (
    <div className="tab" data-testid="tab-desktop">
      <CatalogueSections tab="desktop" />
      <ReadSection title={t("desktop.title")} load={() => api.getDesktopStatus()} />
      <ReadSection title={t("system.sandbox")} load={() => api.sandboxEngineInfo()} />
      <DesktopTools />
      <MoreSettings tab="desktop" />
    </div>
  );
}

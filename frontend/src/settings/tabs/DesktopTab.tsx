import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { CatalogueSections, MoreSettings } from "../catalog/Sections";
import { DesktopTools } from "../panels/DesktopTools";
import { DesktopStatusSection } from "./DesktopStatus";
import { ReadSection } from "./readTab";

export default function DesktopTab() {
  const { t } = useI18n();
  return (
    <div className="tab" data-testid="tab-desktop">
      <CatalogueSections tab="desktop" />
      <DesktopStatusSection />
      <ReadSection title={t("system.sandbox")} load={() => api.sandboxEngineInfo()} />
      <DesktopTools />
      <MoreSettings tab="desktop" />
    </div>
  );
}

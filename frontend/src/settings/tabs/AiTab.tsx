import { lazy, Suspense } from "react";
import * as api from "../../api/commands";
import { Loaded, Spinner } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { useCommand } from "../../state/useCommand";
import { ProviderKeys } from "../panels/ProviderKeys";
import { CatalogueFields, CatalogueSections, MoreSettings } from "../catalog/Sections";
import { Section, ValueView, useSave } from "../parts";
import { routingText } from "../panels/routingTexts";

const TokensPanel = lazy(() => import("../panels/TokensPanel"));
const SharedPanel = lazy(() => import("../panels/SharedPanel"));
const RoutingPanel = lazy(() => import("../panels/RoutingPanel"));
const LocalModelsPanel = lazy(() => import("../panels/local/LocalModelsPanel"));
const ProviderPanels = lazy(() => import("../panels/providers/ProviderPanels"));

export default function AiTab() {
  const { t, lang } = useI18n();
  const { settings, reload } = useSettings();
  const { save, note } = useSave();
  const [models] = useCommand(() => api.chatModels());
  return (
    <div className="tab" data-testid="tab-ai">
      <CatalogueSections tab="ai" skip={["local"]} />
      <Section title={t("keys.title")} aside={note}>
        <Loaded value={settings} onRetry={reload}>
          {(s) => <ProviderKeys settings={s} save={save} />}
        </Loaded>
      </Section>
      <Suspense fallback={<Spinner />}>
        <ProviderPanels />
      </Suspense>
      <Section title={t("ai.models")}>
        <Loaded value={models}>{(v) => <ValueView value={v} />}</Loaded>
      </Section>
      <Suspense fallback={<Spinner />}>
        <Section title={routingText(lang, "title")}>
          <RoutingPanel />
        </Section>
        <LocalModelsPanel>
          <CatalogueFields tab="ai" section="local" tier="basic" />
        </LocalModelsPanel>
        <Section title={t("ai.tokens")}>
          <TokensPanel />
        </Section>
        <Section title={t("ai.shared")}>
          <SharedPanel />
        </Section>
      </Suspense>
      <MoreSettings tab="ai" />
    </div>
  );
}

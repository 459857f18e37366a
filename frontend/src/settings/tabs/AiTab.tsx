import { lazy, Suspense } from "react";
import { Loaded, Spinner } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { ProviderKeys } from "../panels/ProviderKeys";
import { CatalogueFields, CatalogueSections, MoreSettings } from "../catalog/Sections";
import { Section, useSave } from "../parts";
import { routingText } from "../panels/routingTexts";

const TokensPanel = lazy(() => import("../panels/TokensPanel"));
const SharedPanel = lazy(() => import("../panels/SharedPanel"));
const RoutingPanel = lazy(() => import("../panels/RoutingPanel"));
const LocalModelsPanel = lazy(() => import("../panels/local/LocalModelsPanel"));
const ProviderPanels = lazy(() => import("../panels/providers/ProviderPanels"));
const AiModelPanels = lazy(() => import("../../models/AiModelPanels"));

export default function AiTab() {
  const { t, lang } = useI18n();
  const { settings, reload } = useSettings();
  const { save, note } = useSave();
  return (
    <div className="tab" data-testid="tab-ai">
      {/* The paid route's panel holds the cost settings' section; the local models' panel theirs. */}
      <CatalogueSections tab="ai" skip={["local", "costs"]} />
      <Section title={t("keys.title")} aside={note}>
        <Loaded value={settings} onRetry={reload}>
          {(s) => <ProviderKeys settings={s} save={save} />}
        </Loaded>
      </Section>
      <Suspense fallback={<Spinner />}>
        <AiModelPanels costs={<CatalogueFields tab="ai" section="costs" tier="basic" />} />
        <ProviderPanels />
      </Suspense>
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

import { Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { ProviderKeys } from "../panels/ProviderKeys";
import { CatalogueFields, CatalogueSections, MoreSettings } from "../catalog/Sections";
import { Section, useSave } from "../parts";
import { routingText } from "../panels/routingTexts";
// The tab's parts come with its own script, not each as a script of its own: drawn at once, every
// part asks the core at the same moment and shows its own loading state until its answer is there
// (a script per part made each part wait for its script, and a group of them for the slowest).
import TokensPanel from "../panels/TokensPanel";
import SharedPanel from "../panels/SharedPanel";
import RoutingPanel from "../panels/RoutingPanel";
import LocalModelsPanel from "../panels/local/LocalModelsPanel";
import ProviderPanels from "../panels/providers/ProviderPanels";
import AiModelPanels from "../../models/AiModelPanels";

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
      <AiModelPanels costs={<CatalogueFields tab="ai" section="costs" tier="basic" />} />
      <ProviderPanels />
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
      <MoreSettings tab="ai" />
    </div>
  );
}

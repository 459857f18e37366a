import { lazy, Suspense } from "react";
import { MenuSelect } from "../../components/MenuSelect";
import { Loaded, Spinner } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { ProviderKeys } from "../panels/ProviderKeys";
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
      <Loaded value={settings} onRetry={reload}>
        {(s) => (
          <Section aside={note}>
            <MenuSelect
              label={t("ai.routing")}
              hint={t("ai.routingHint")}
              value={typeof s.routing_mode === "string" ? s.routing_mode : "auto"}
              testId="routing-select"
              options={[
                { value: "auto", label: t("ai.routing.auto") },
                { value: "local", label: t("ai.routing.local") },
                { value: "free", label: t("ai.routing.free") },
                { value: "paid", label: t("ai.routing.paid") },
              ]}
              onChange={(v) => save({ routing_mode: v })}
            />
          </Section>
        )}
      </Loaded>
      <Section title={t("keys.title")}>
        <Loaded value={settings} onRetry={reload}>
          {(s) => <ProviderKeys settings={s} save={save} />}
        </Loaded>
      </Section>
      <Suspense fallback={<Spinner />}>
        <AiModelPanels />
        <ProviderPanels />
      </Suspense>
      <Suspense fallback={<Spinner />}>
        <Section title={routingText(lang, "title")}>
          <RoutingPanel />
        </Section>
        <LocalModelsPanel />
        <Section title={t("ai.tokens")}>
          <TokensPanel />
        </Section>
        <Section title={t("ai.shared")}>
          <SharedPanel />
        </Section>
      </Suspense>
    </div>
  );
}

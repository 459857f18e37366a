// The AI tab's part of the model choice: the paid route with the providers' lists (in the
// section of paid models and costs, beside the catalogue's other cost settings), the model watch
// and the learned routes. One script, loaded with the tab.
import type { ReactNode } from "react";
import { Section } from "../settings/parts";
import { useCatalogueTexts } from "../settings/catalog/texts";
import { LearnedRoutesPanel, ModelWatchPanel } from "./ModelWatchPanel";
import { PaidModelsPanel } from "./PaidModelsPanel";
import { useModelText } from "./texts";

/** `costs`: the catalogue's other settings of paid models and costs, shown under the panel. */
export default function AiModelPanels({ costs }: { costs?: ReactNode }) {
  const mt = useModelText();
  const ct = useCatalogueTexts();
  return (
    <>
      <Section title={ct.sections.costs}>
        <PaidModelsPanel />
        {costs}
      </Section>
      <Section title={mt("watchTitle")}>
        <ModelWatchPanel />
        <LearnedRoutesPanel />
      </Section>
    </>
  );
}

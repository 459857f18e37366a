// The AI tab's part of the model choice: the routes with the providers' lists, the model watch and
// the learned routes. One script, loaded with the tab.
import { Section } from "../settings/parts";
import { LearnedRoutesPanel, ModelWatchPanel } from "./ModelWatchPanel";
import { PaidModelsPanel } from "./PaidModelsPanel";
import { useModelText } from "./texts";

export default function AiModelPanels() {
  const mt = useModelText();
  return (
    <>
      <Section title={mt("paidTitle")}>
        <PaidModelsPanel />
      </Section>
      <Section title={mt("watchTitle")}>
        <ModelWatchPanel />
        <LearnedRoutesPanel />
      </Section>
    </>
  );
}

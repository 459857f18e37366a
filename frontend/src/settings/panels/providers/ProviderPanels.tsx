// The AI tab's provider part: the OpenRouter connection and the client's status, the model lists
// with the picked model's card and the rate limits. (The local API has its place in Security.)
import { Section } from "../../parts";
import { ClientStatus, OpenRouterConnect } from "./ClientPanel";
import { useProviderText } from "./KeyCheck";
import { ModelLists, RateLimits } from "./ModelsPanel";

export default function ProviderPanels() {
  const tr = useProviderText();
  return (
    <>
      <Section title={tr("orTitle")}>
        <OpenRouterConnect />
        <ClientStatus />
      </Section>
      <Section title={tr("modelsTitle")}>
        <ModelLists />
      </Section>
      <Section title={tr("limitsTitle")}>
        <RateLimits />
      </Section>
    </>
  );
}

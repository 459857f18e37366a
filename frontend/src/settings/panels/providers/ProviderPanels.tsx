// The AI tab's provider part: the OpenRouter connection and the client's status, the model lists
// with the picked model's card, the rate limits, and the local API.
import { Section } from "../../parts";
import { ClientStatus, OpenRouterConnect } from "./ClientPanel";
import { useProviderText } from "./KeyCheck";
import LocalApiPanel from "./LocalApiPanel";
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
      <Section title={tr("apiTitle")}>
        <LocalApiPanel />
      </Section>
    </>
  );
}

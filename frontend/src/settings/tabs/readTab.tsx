// A tab that shows what the core answers for a few read commands, each with its own state.
import { Loaded } from "../../components/States";
import { useCommand } from "../../state/useCommand";
import { Section, ValueView } from "../parts";

export function ReadSection({ title, load }: { title: string; load: () => Promise<unknown> }) {
  const [value, reload] = useCommand(load);
  return (
    <Section title={title}>
      <Loaded value={value} onRetry={reload}>
        {(v) => <ValueView value={v} />}
      </Loaded>
    </Section>
  );
}

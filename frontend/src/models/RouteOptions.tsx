// A model field's options in the routes' order, each route a group named in words, as the chat's
// menu shows them.
import { byTier, choiceLabel, TIERS, tierWord, type Choice } from "./choices";
import { useModelText } from "./texts";

export function RouteOptions({ choices }: { choices: Choice[] }) {
  const mt = useModelText();
  return (
    <>
      {TIERS.map((tier) => {
        const entries = byTier(choices, tier);
        if (entries.length === 0) return null;
        return (
          <optgroup key={tier} label={tierWord(mt, tier)}>
            {entries.map((c) => (
              <option key={c.id} value={c.id}>
                {choiceLabel(mt, c)}
              </option>
            ))}
          </optgroup>
        );
      })}
    </>
  );
}

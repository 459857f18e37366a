import * as api from "../../api/commands";
import { Loaded } from "../../components/States";
import { useCommand } from "../../state/useCommand";
import { ValueView } from "../parts";

/** Token use of the last 30 days, from the maker's cloud. */
export default function TokensPanel() {
  const [tokens, reload] = useCommand(() => api.cloudTokens({ days: 30 }));
  return (
    <div className="panel" data-testid="tokens-panel">
      <Loaded value={tokens} onRetry={reload}>
        {(v) => <ValueView value={v} />}
      </Loaded>
    </div>
  );
}

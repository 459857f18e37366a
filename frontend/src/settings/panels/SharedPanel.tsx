import * as api from "../../api/commands";
import { Loaded } from "../../components/States";
import { useCommand } from "../../state/useCommand";
import { ValueView } from "../parts";

/** The shared model network: this computer's role and what it offers. */
export default function SharedPanel() {
  const [status, reload] = useCommand(() => api.meshStatus());
  return (
    <div className="panel" data-testid="shared-panel">
      <Loaded value={status} onRetry={reload}>
        {(v) => <ValueView value={v} />}
      </Loaded>
    </div>
  );
}

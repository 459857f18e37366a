import { MemoryPanels } from "../memory/MemoryPanels";

export default function MemoryTab() {
  return (
    <div className="tab" data-testid="tab-memory">
      <MemoryPanels />
    </div>
  );
}

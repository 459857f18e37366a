// Everything of the memory tab that works on the vault, the upkeep and the profile.
import { MemoryNotesPanel } from "./MemoryNotesPanel";
import { ProfilePanel } from "./ProfilePanel";
import { UpkeepPanel } from "./UpkeepPanel";

export function MemoryPanels() {
  return (
    <>
      <MemoryNotesPanel />
      <UpkeepPanel />
      <ProfilePanel />
    </>
  );
}

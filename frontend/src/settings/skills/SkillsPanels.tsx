// Everything of the skills tab: the saved skills, installing from an address, the review and the
// trash. A change in one part refreshes the others.
import { useState } from "react";
import { InstallPanel } from "./InstallPanel";
import { ReviewPanel } from "./ReviewPanel";
import { SkillsListPanel } from "./SkillsListPanel";
import { TrashPanel } from "./TrashPanel";

export function SkillsPanels() {
  const [refresh, setRefresh] = useState(0);
  const changed = () => setRefresh((n) => n + 1);
  return (
    <>
      <SkillsListPanel refresh={refresh} />
      <InstallPanel onInstalled={changed} />
      <ReviewPanel onApplied={changed} />
      <TrashPanel refresh={refresh} onRestored={changed} />
    </>
  );
}

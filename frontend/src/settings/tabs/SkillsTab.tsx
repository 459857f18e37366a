import { SkillsPanels } from "../skills/SkillsPanels";

export default function SkillsTab() {
  return (
    <div className="tab" data-testid="tab-skills">
      <SkillsPanels />
    </div>
  );
}

#pragma once
// The numbered lessons and notes of the upkeep prompt, and carrying out a model's plan on the
// vault. Nothing in the plan is trusted: ids must name listed entries and serve one action each,
// deletions are capped, texts are trimmed and shortened, and every file is backed up before it
// changes.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/backup.hpp"
#include "maintenance/plan.hpp"
#include "maintenance/status.hpp"
#include "memory/handle.hpp"

namespace velk::maintenance {

// "## Lektionen\n[L1] ...\n\n## Notizen\n[N1] ...".
std::string lessons_block(const std::vector<memory::MemoryNote>& lessons, const std::vector<memory::MemoryNote>& notes);

// The 0-based list position an id ("L3", "[N2]", "L+02") names, claiming it; none when it does not
// match, lies outside the list or was claimed before.
std::optional<std::size_t> claim_id(std::set<std::string>& claimed, char letter, std::string_view id,
                                    std::size_t list_length);

// "<section>/<name>.md", or "<section>/<name> N.md" with N = 2, 3, ... while that path exists.
std::string unique_note_path(const std::filesystem::path& vault, std::string_view section, std::string_view name);

struct PlanInputs {
  std::filesystem::path vault;
  const Plan& plan;
  const std::vector<memory::MemoryNote>& lessons;
  const std::vector<memory::MemoryNote>& notes;
  const std::vector<std::string>& recipe_titles;
  const UpkeepBackup& backup;
};

// Applies the plan in its fixed order; fills the report's counters and `created`. Stops at the
// first failed backup or write with its text; the actions before stay done.
std::expected<void, std::string> apply_plan(const PlanInputs& in, UpkeepReport& report,
                                            std::chrono::system_clock::time_point now =
                                                std::chrono::system_clock::now());

}  // namespace velk::maintenance

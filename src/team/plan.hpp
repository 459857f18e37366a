#pragma once
// A team plan: numbered parts with the parts they need and the files they may change, read from
// the team tool's text; the order in which parts may start; the coordinator's report.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::team {

struct TeamPart {
  std::uint32_t number = 0;
  std::string goal;
  std::vector<std::uint32_t> needs;
  std::vector<std::string> claims;  // absolute paths under /home/velk
  bool operator==(const TeamPart&) const = default;
};

struct PartResult {
  std::string goal;
  std::string model;
  std::string report;
  bool done = false;
};

// One part per non-empty line: "<n>. <goal> | needs: <numbers or -> | files: <files or folders>".
// The error is the text the agent gets.
std::expected<std::vector<TeamPart>, std::string> parse_plan(std::string_view input);
// None when the parts can be ordered so that each comes after all it needs.
std::optional<std::string> check_needs(const std::vector<TeamPart>& parts);
// True when part `a` needs part `b` directly or through other parts.
bool needs_transitively(const std::vector<TeamPart>& parts, std::uint32_t a, std::uint32_t b);
// The parts in waves, each a list of indexes in plan order: a part joins the first wave after every
// part it needs, and the parts of one wave, which run at the same time, must not claim the same
// files (one claim equal to the other or a folder above it). The error is the text the model gets.
std::expected<std::vector<std::vector<std::size_t>>, std::string> plan_waves(const std::vector<TeamPart>& parts);
// Indexes, in plan order, of parts "waiting" whose needs are all "done".
std::vector<std::size_t> ready_parts(const std::vector<TeamPart>& parts, const std::vector<std::string>& states);
// The coordinator's text from the parts and results, its messages and the warnings.
std::string lead_report(const std::vector<TeamPart>& parts, const std::vector<PartResult>& results,
                        const std::vector<std::string>& messages, const std::vector<std::string>& warnings);
// A helper's path as an absolute path under /home/velk without "..", or none.
std::optional<std::string> normalize_path(std::string_view path);

// The drain command of a recipient folder and the messages of its output.
std::string mailbox_command(std::string_view run_folder, std::string_view recipient);
std::vector<std::string> split_messages(std::string_view output);

}  // namespace velk::team

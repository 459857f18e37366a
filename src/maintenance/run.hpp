#pragma once
// One memory upkeep run: archive old task notes, show a model the newest lessons and notes, apply
// its plan, record the report. Runs by hand (run_memory_upkeep) or from the maintenance tick;
// one at a time. Automatic runs only ever ask the local model: the notes never go to a paid or
// remote model the user did not pick for this by starting the run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "maintenance/status.hpp"
#include "router/router.hpp"

namespace velk::maintenance {

// The router's configuration as the upkeep reads it.
struct RoutingConfig {
  std::string mode = "auto";  // "local" only while local AI is on
  std::string local_model;
  std::string paid_model;
  std::string free_model = "auto";
};

struct Availability {
  bool local = false;
  bool free = false;
  bool paid = false;
};

struct ModelAnswer {
  std::string text;
  std::string model;
};
struct ModelFailure {
  std::string text;
  bool own_text = false;  // a text of its own, shown unchanged (not wrapped in upkeep_model_failed)
};

// What the run takes from model routing; every member must be set.
struct UpkeepModel {
  std::function<RoutingConfig()> config;
  std::function<Availability(const RoutingConfig&)> availability;
  // A free-route model for the task kind "reasoning", or none.
  std::function<std::optional<std::string>()> pick_free;
  // Keeps a paid decision within the price limit (may move it to another model or tier).
  std::function<void(router::RouteDecision&)> price_cap;
  std::function<std::expected<ModelAnswer, ModelFailure>(const std::string& prompt, double temperature,
                                                         std::uint32_t max_tokens, router::RouteDecision& decision)>
      complete;
};

struct RunContext {
  UpkeepState upkeep;
  UpkeepModel model;
  bool automatic = false;
  // Writes the activity entry (kind "upkeep"); empty: the activity log of the data folder.
  std::function<void(std::string_view status, std::string_view title)> record_activity;
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

// The route decision of a run (tier 1 local, 2 free, 3 paid). Automatic runs get the local model
// or, when local AI cannot serve, none.
std::optional<router::RouteDecision> choose_route(const UpkeepModel& model, bool automatic);

// The prompt of a run (German for a German interface, else English).
std::string upkeep_prompt(const std::vector<std::string>& recipe_titles, const std::string& lessons_block, bool german);

// Runs one upkeep; the report, or the failure text in the user's language.
std::expected<UpkeepReport, std::string> run_upkeep(const RunContext& context, const std::filesystem::path& vault);

// Undoes the vault's last run: removes what it created and puts its backup back. Refused while an
// agent task or a run is active. Answers the vault's status afterwards.
std::expected<UpkeepStatus, std::string> undo_upkeep(const UpkeepState& upkeep, const std::filesystem::path& vault,
                                                     bool agent_busy);

}  // namespace velk::maintenance

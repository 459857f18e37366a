#pragma once
// The `team` tool's run: a plan of parts, one team helper per part, in waves of what the needs
// allow and the sandbox carries; the status follows the helpers; the coordinator gets one report
// with the helpers' reports, their messages and the changes made outside a part.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run_state.hpp"
#include "delegate/team_helper.hpp"

namespace velk::delegate {

struct TeamRun {
  bool enabled = false;                        // `swarm_enabled`
  std::optional<std::uint8_t> requested_tier;  // of the task's route decision, when it has one
  std::uint32_t team_size = 0;                 // `swarm_max_workers`
  std::optional<std::uint32_t> cpus;           // the sandbox's, filled by `measure`
  std::optional<std::uint64_t> memory;         // bytes
  std::function<void(TeamRun&)> measure;       // empty: nothing measured
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t lead_step = 0;

  TeamAsk model;
  agent::SandboxPort sandbox;
  std::function<std::expected<std::string, std::string>(std::string_view address)> fetch_page;
  std::string search_base;
  std::string autonomy = "balanced";
  std::stop_token stop;
  std::function<bool()> cancelled;
  std::string task_text;

  std::function<void(const std::string& note)> set_note;
  std::function<void(const std::vector<HelperEntry>& helpers)> publish_helpers;
  std::function<void(agent::AgentStep step)> record_step;
  std::function<void(double cost_usd)> add_cost;  // the helpers' cost, into the lead's task
  std::shared_ptr<HelperList> helpers = std::make_shared<HelperList>();
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds refresh_every{20000};
  std::function<std::int64_t()> now_ms;  // empty: the system clock
};

ToolOutcome run_team(TeamRun& run, std::string_view input);

}  // namespace velk::delegate

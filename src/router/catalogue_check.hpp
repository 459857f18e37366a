#pragma once
// The model catalogue check: it refreshes the catalogues, records which model ids appeared since
// the last check in model_watch.json, finds newer versions of the configured free and paid
// models (switching to them when automatic model updates are on), and tells the window.
#include "llm_client/client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::gui {

// The newest model of the same line as `current` among the candidates (id, completion price);
// with the price rule the target may cost at most twice the current model.
std::optional<std::string> upgrade_target(std::string_view current,
                                          const std::vector<std::pair<std::string, double>>& candidates,
                                          bool price_rule);
// The name shown for a model id.
std::string display_model_name(std::string_view model);

// One check. `silent` suppresses the desktop notification.
void model_catalog_task(const llm_client::ModelClient& client, bool silent);

struct WatchLoopOptions {
  std::chrono::milliseconds first_delay{120'000};
  std::chrono::milliseconds period{21'600'000};
};
// Checks at most once a week while automatic model updates are on and the agent is idle; runs
// until the stop token fires.
void model_watch_loop(const llm_client::ModelClient& client, std::stop_token stop, WatchLoopOptions options = {});

}  // namespace velk::gui

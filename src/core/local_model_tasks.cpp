/*
 * Downloads a local model, makes it the stored one and closes the setup with the outcome. One task
 * gets a ticket from its caller; the other draws its own and, on success, records and announces
 * the change. A failed download or a failed store travels in the same outcome value to
 * finish_setup.
 */
#include "core/local_model_tasks.hpp"

#include <chrono>
#include <expected>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/apply_settings.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "ollama/pull.hpp"
#include "ollama/texts.hpp"
#include "ollama_library/dates.hpp"
#include "util/log.hpp"

namespace velk::core {

void local_model_setup_task(AppState& state, ollama::SetupTicket ticket, std::string model, std::stop_token stop) {
  // A copy of the handle: the setup can always be finished, even when the program is stopping.
  const ollama::LocalModels models = state.local_models.models;
  std::expected<void, std::string> outcome = ollama::pull_model(models, model, stop);
  // A stop that arrives during the download leaves the stored model unchanged.
  if (outcome && !stop.stop_requested()) {
    auto stored = store_local_model(state, model);
    if (!stored) outcome = std::unexpected(stored.error());
  }
  ollama::finish_setup(models, ticket, outcome, i18n::message("local_model_ready", {model}));
}

void local_upgrade_task(AppState& state, std::string new_tag, std::string previous, const UpgradeHooks& hooks,
                        std::stop_token stop) {
  const ollama::LocalModels models = state.local_models.models;
  auto ticket = ollama::begin_setup(models, new_tag);
  // Without a ticket no setup was begun, so there is nothing to finish or record.
  if (!ticket) return;
  std::expected<void, std::string> outcome = ollama::pull_model(models, new_tag, stop);
  if (outcome && !stop.stop_requested()) {
    auto stored = store_local_model(state, new_tag);
    if (!stored) outcome = std::unexpected(stored.error());
  }
  const std::string message = ollama::textf("local_upgrade_ready", {new_tag, previous});
  // Runs before the check for failure, so a failed setup is closed too and only the record, event
  // and notice are skipped.
  ollama::finish_setup(models, *ticket, outcome, message);
  if (!outcome) {
    util::logf("MODELS", "Neue lokale Version {} nicht geladen: {}", new_tag, outcome.error());
    return;
  }
  if (hooks.record)
    hooks.record(model_watch::Upgrade{"local", previous, new_tag,
                                      ollama_library::format_rfc3339_utc(std::chrono::system_clock::now())});
  events::emit("llm-event", nlohmann::json{{"kind", "models"}});
  if (hooks.notify) hooks.notify(ollama::text("models_new_title"), message);
}

}  // namespace velk::core

#pragma once
// How routing and the model client reach the rest of the running program: the router's hooks in
// the client, the hosted plan's cache, the model ratings refresh, and the environment of the
// router (the agent's busy flag, the settings the model catalogue check switches, notifications).
#include "core/app_state.hpp"
#include "settings/app_settings.hpp"

#include <string>

namespace velk::core {

void wire_routing(AppState& state);
// The model catalogue check's schedule, as a background task.
void start_model_watch(AppState& state);

// Who pays model requests: "velk" when the hosted plan supplies the keys, "own" otherwise.
std::string ai_key_source(const settings::AppSettings& settings);

}  // namespace velk::core

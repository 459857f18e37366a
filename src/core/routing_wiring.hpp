#pragma once
// How the model client reaches the rest of the running program: the hosted plan's cache and the
// model ratings refresh.
#include "core/app_state.hpp"
#include "settings/app_settings.hpp"

#include <string>

namespace velk::core {

void wire_routing(AppState& state);

// Who pays model requests: "velk" when the hosted plan supplies the keys, "own" otherwise.
std::string ai_key_source(const settings::AppSettings& settings);

}  // namespace velk::core

#pragma once
// A second listener of every event besides the window's sink: the cloud link passes some of them
// on to a connected phone. It is called on the emitting thread and must not block.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string_view>

namespace velk::events {

using Mirror = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// Installs the mirror (an empty one removes it).
void set_mirror(Mirror mirror);

}  // namespace velk::events

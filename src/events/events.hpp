#pragma once
// Events to the window: every subsystem emits named events ("agent-event", "llm-event", ...)
// with a JSON payload; the shell installs the sink that carries them to the front end.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace velk::events {

using Sink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// Installs the sink. Events emitted before any sink exists are queued (bounded) and delivered,
// in order, when the sink is installed, so nothing emitted during start-up is lost.
void set_sink(Sink sink);

// Removes the sink (at shutdown); later events are dropped.
void clear_sink();

// Emits one event. Thread-safe; never throws; never blocks on the window.
void emit(std::string_view name, const nlohmann::json& payload);

}  // namespace velk::events

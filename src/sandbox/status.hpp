#pragma once
// The status report the window polls (`get_sandbox_status`), built from the progress record.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sandbox/state.hpp"

namespace velk::sandbox {

// The status key of a phase ("sandbox_ready", ...; os_step by its step name).
std::string status_key(Phase phase, const std::string& step);
// "unknown", "missing", "legacy", "incomplete", "outdated", "ready" or "not_answering".
std::string image_state(const std::optional<DistroCheck>& check);

// SandboxStatus, keys in order: provisioned, distro, workspace, message, state, os_name,
// target_os, progress, detail, security.
nlohmann::ordered_json status_text(const SandboxHandle& sandbox);

// The tool-set list of `get_tools_status`: `items` ([{id, state, error}]) and `progress`.
struct ToolsetItem {
  std::string id;
  std::string state;
  std::string error;
};
void toolset_states_json(nlohmann::ordered_json& into, const std::vector<ToolsetItem>& items);
void toolset_progress_json(nlohmann::ordered_json& into, std::optional<float> progress);

}  // namespace velk::sandbox

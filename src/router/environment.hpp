#pragma once
// What routing reaches outside the model client: the shared network (mesh buyer), the agent's
// busy flag, the local model server's list of installed models, the settings that the model
// catalogue check reads and switches, the local model library and desktop notifications, plus
// the time limits of routing. One process-wide struct of function objects: the application
// installs the real ones, tests script them. Members left empty take the defaults: the shared
// network does not run, the agent is idle, the local server is asked for its models, nothing is
// switched, the local library is unknown.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ollama_library/catalog.hpp"

namespace velk::router {

// One model on offer in the shared network.
struct SharedModel {
  std::string id;
  std::string name;
  std::uint8_t strength = 5;
  bool vision = false;
  bool code = false;
  std::uint64_t context = 8192;
  std::int64_t price_in = 0;
  std::int64_t price_out = 0;
  std::uint32_t providers = 0;
  std::uint32_t free = 0;
  std::uint32_t verified = 0;
  std::string license_note;
};

struct MeshAnswer {
  std::string text;
  std::int64_t cost_millionths = 0;
};

// Where a mesh call's answer goes while it arrives: each piece of text, and the question asked
// before another host answers in place of one that already sent text (true: the receiver dropped
// it; false: the call ends with its error).
struct MeshStream {
  std::function<void(const std::string&)> on_text;
  std::function<bool()> may_restart;
};

// The settings the model catalogue check reads.
struct ModelSettings {
  bool auto_model_updates = true;
  bool paid_enabled = false;
  std::string paid_provider;
  std::string paid_model;
  std::string free_model;
  bool local_enabled = true;
  std::string local_model;
};

// The local model library as the catalogue check sees it.
struct LibraryView {
  bool live = false;
  std::vector<std::string> tags;
  // The whole catalogue, from which the newer local model is chosen.
  std::vector<ollama_library::CatalogEntry> entries;
};

struct Environment {
  // Shared network.
  std::function<bool()> mesh_running;
  std::function<bool()> mesh_enabled;
  std::function<bool()> mesh_shared_only;
  std::function<std::vector<SharedModel>()> mesh_priced_models;
  std::function<std::string()> mesh_content_policy;
  // One call bought on the mesh. `conversation` is the running chat's or code session's key
  // (none outside such a run), under which the mesh files the chats it opens.
  std::function<std::expected<MeshAnswer, std::string>(const std::string& model, const nlohmann::json& messages,
                                                       const nlohmann::json& params,
                                                       const std::optional<std::string>& conversation,
                                                       const MeshStream& stream)>
      mesh_complete;
  // The chat agent.
  std::function<bool()> agent_busy;
  // The local model server: names of the installed models (GET /api/tags).
  std::function<std::expected<std::vector<std::string>, std::string>(const std::string& base_url,
                                                                     std::chrono::milliseconds timeout)>
      local_models;
  // Model catalogue check.
  std::function<ModelSettings()> read_model_settings;
  // Saves the new paid and free models (none: unchanged) and applies the settings.
  std::function<std::expected<void, std::string>(std::optional<std::string> paid_model,
                                                 std::optional<std::string> free_model)>
      switch_models;
  std::function<std::optional<LibraryView>()> library_catalog;
  std::function<bool(const std::string& local_model)> local_model_installed;
  std::function<std::optional<std::string>(const std::string& local_model, const LibraryView& library)>
      local_upgrade_candidate;
  std::function<void(const std::string& tag, const std::string& current)> start_local_upgrade;
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Time limits.
  std::chrono::milliseconds decision_timeout{5'000};
  std::chrono::milliseconds decision_timeout_with_list{8'000};
  std::chrono::milliseconds local_timeout{1'500};
  std::chrono::milliseconds local_status_age{3'000};
  // What a window's path gives a first question to the local server before it answers without it.
  std::chrono::milliseconds local_known_wait{50};
};

// The environment in force (defaults filled in).
const Environment& environment();
void set_environment(Environment environment);

}  // namespace velk::router

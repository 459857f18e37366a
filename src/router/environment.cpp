/*
 * Holds the one Environment of the process and swaps it as a whole. Both the first read and each
 * replacement go through with_defaults, so callers may call any function member without testing it
 * first.
 */
#include "router/environment.hpp"

#include "ollama/api.hpp"

#include <memory>
#include <mutex>

namespace velk::router {

namespace {

// Guards the pointer only. The struct behind it is const and is read without the lock.
std::mutex g_lock;
std::shared_ptr<const Environment> g_env;

std::expected<std::vector<std::string>, std::string> ask_local_server(const std::string& base_url,
                                                                      std::chrono::milliseconds timeout) {
  auto models = ollama::list_models(base_url, timeout);
  // A server error is passed on, so it stays distinct from a server with no models, which gives an
  // empty list.
  if (!models) return std::unexpected(models.error());
  std::vector<std::string> names;
  for (const auto& m : *models) names.push_back(m.name);
  return names;
}

Environment with_defaults(Environment e) {
  if (!e.mesh_running) e.mesh_running = [] { return false; };
  if (!e.mesh_enabled) e.mesh_enabled = [] { return false; };
  if (!e.mesh_shared_only) e.mesh_shared_only = [] { return false; };
  if (!e.mesh_priced_models) e.mesh_priced_models = [] { return std::vector<SharedModel>{}; };
  if (!e.mesh_content_policy) e.mesh_content_policy = [] { return std::string("restricted"); };
  if (!e.mesh_complete)
    e.mesh_complete = [](const std::string&, const nlohmann::json&, const nlohmann::json&,
                         const std::optional<std::string>&, const MeshStream&) -> std::expected<MeshAnswer, std::string> { return std::unexpected(std::string("mesh not started")); };
  if (!e.agent_busy) e.agent_busy = [] { return false; };
  if (!e.local_models) e.local_models = ask_local_server;
  if (!e.read_model_settings) e.read_model_settings = [] { return ModelSettings{}; };
  // Fails instead of doing nothing, so that no caller takes the settings for saved.
  if (!e.switch_models)
    e.switch_models = [](std::optional<std::string>, std::optional<std::string>) -> std::expected<void, std::string> {
      return std::unexpected(std::string("settings_unavailable"));
    };
  if (!e.library_catalog) e.library_catalog = []() -> std::optional<LibraryView> { return std::nullopt; };
  if (!e.local_model_installed) e.local_model_installed = [](const std::string&) { return false; };
  if (!e.local_upgrade_candidate)
    e.local_upgrade_candidate = [](const std::string&, const LibraryView&) -> std::optional<std::string> {
      return std::nullopt;
    };
  if (!e.start_local_upgrade) e.start_local_upgrade = [](const std::string&, const std::string&) {};
  if (!e.notify) e.notify = [](const std::string&, const std::string&) {};
  return e;
}

}  // namespace

// The reference outlives the lock. A caller that holds on to it keeps seeing the old struct after
// a replacement.
const Environment& environment() {
  std::lock_guard lock(g_lock);
  if (!g_env) g_env = std::make_shared<const Environment>(with_defaults({}));
  return *g_env;
}

void set_environment(Environment e) {
  // Built before the lock is taken, which keeps the locked part down to the swap.
  auto next = std::make_shared<const Environment>(with_defaults(std::move(e)));
  // A struct a caller still reads stays alive: replaced ones are kept for the process.
  static std::vector<std::shared_ptr<const Environment>> retired;
  std::lock_guard lock(g_lock);
  if (g_env) retired.push_back(g_env);
  g_env = std::move(next);
}

}  // namespace velk::router

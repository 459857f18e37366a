/*
 * Builds the shared state and gives locked access to it: options under their own lock, configured
 * values under the configuration's mutex, the ready flag as an atomic. Getters return copies, so a
 * caller holds no lock afterwards and sees a snapshot. An empty folder or site option falls back
 * to the program's default.
 */
#include "ollama/manager.hpp"

#include "net/endpoints.hpp"
#include "ollama/server.hpp"
#include "util/paths.hpp"

namespace velk::ollama {

HardwareInfo unknown_hardware() { return HardwareInfo{}; }

LocalModels::LocalModels(llm_client::ModelClient client, Options options)
    : shared(std::make_shared<Shared>()), client_(std::move(client)) {
  shared->options = std::move(options);
}

Options LocalModels::options() const {
  std::shared_lock lock(shared->options_lock);
  return shared->options;
}

// const because it changes the shared state and not the handle, so every copy sees the new
// options. It replaces the whole set; to change one field, start from options().
void LocalModels::set_options(Options options) const {
  std::unique_lock lock(shared->options_lock);
  shared->options = std::move(options);
}

std::filesystem::path LocalModels::data_dir() const {
  {
    // The inner block releases the lock before the fallback runs.
    std::shared_lock lock(shared->options_lock);
    if (!shared->options.data_dir.empty()) return shared->options.data_dir;
  }
  return util::data_dir();
}

std::string LocalModels::library_site() const {
  {
    std::shared_lock lock(shared->options_lock);
    if (!shared->options.library_site.empty()) return shared->options.library_site;
  }
  return net::endpoints::base("ollama-library");
}

std::string LocalModels::download_site() const {
  {
    std::shared_lock lock(shared->options_lock);
    if (!shared->options.download_site.empty()) return shared->options.download_site;
  }
  return net::endpoints::base("ollama-download");
}

std::string LocalModels::base_url() const {
  auto& config = client_.state().config;
  std::shared_lock lock(config.mutex);
  return config.value.ollama_base_url;
}

std::string LocalModels::active_model() const {
  auto& config = client_.state().config;
  std::shared_lock lock(config.mutex);
  return config.value.local_model;
}

bool LocalModels::enabled() const {
  auto& config = client_.state().config;
  std::shared_lock lock(config.mutex);
  return config.value.local_enabled;
}

bool LocalModels::ready() const { return client_.state().local_available.load(); }
void LocalModels::set_ready(bool ready) const { client_.state().local_available.store(ready); }

}  // namespace velk::ollama

#pragma once
// The local model server's status as the window shows it, the switch-off of local AI and the
// deletion of an installed model.
#include <expected>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "ollama/api.hpp"
#include "ollama/manager.hpp"

namespace velk::ollama {

struct LocalStatus {
  bool installed = false;  // the program was found, or a server answers
  bool running = false;
  std::string version;
  std::string base_url;
  std::string executable;
  std::vector<LocalModel> models;
  std::string active_model;
  bool active_model_installed = false;
  bool enabled = false;
  std::vector<LoadedModel> loaded;
  LocalSetupProgress progress;
  bool ready = false;  // the local-ready flag as this status stored it
};

json::OrderedJson to_json(const LocalStatus& status);

// Reads the status and stores the local-ready flag (switched on, answering, chosen model
// installed). Never fails: what cannot be reached shows as false, "" or [].
LocalStatus status(const LocalModels& local);

// Switching local AI off: unloads the loaded models, ends the server this program started (never
// another one), and waits until nothing answers; the ollama_still_running text when a server
// (a service, a container) keeps answering. The local-ready flag is cleared either way.
std::expected<void, std::string> stop_local(const LocalModels& local);

// Asks the server to delete a model (the name exactly as given); ollama_unreachable or
// delete_failed when it cannot.
std::expected<void, std::string> delete_model(const LocalModels& local, const std::string& model);

}  // namespace velk::ollama

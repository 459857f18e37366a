/*
 * Gathers the local server's state for the window and sends the unload and delete requests. status
 * asks for the version first, and only an answer leads to the questions about installed and loaded
 * models; the rest comes from the configuration, the program search and the setup record.
 * stop_local unloads the models, ends the server started from here and then checks repeatedly
 * whether the address has gone quiet.
 */
#include "ollama/status.hpp"

#include <thread>

#include "llm_client/errors.hpp"
#include "net/http_client.hpp"
#include "ollama/server.hpp"
#include "ollama/setup.hpp"
#include "ollama/texts.hpp"
#include "util/log.hpp"
#include "util/output_decode.hpp"

namespace velk::ollama {

json::OrderedJson to_json(const LocalStatus& s) {
  json::OrderedJson out = json::OrderedJson::object();
  out["installed"] = s.installed;
  out["running"] = s.running;
  out["version"] = s.version;
  out["base_url"] = s.base_url;
  out["executable"] = s.executable;
  json::OrderedJson models = json::OrderedJson::array();
  for (const auto& m : s.models) models.push_back(json::to_value(m));
  out["models"] = std::move(models);
  out["active_model"] = s.active_model;
  out["active_model_installed"] = s.active_model_installed;
  out["enabled"] = s.enabled;
  // Writes the "loaded" key at this place; the order of the assignments is the order of the keys
  // in the output, which a test compares.
  write_loaded(out, s.loaded);
  out["progress"] = serialize_pull_progress(s.progress);
  out["ready"] = s.ready;
  return out;
}

LocalStatus status(const LocalModels& local) {
  const Options options = local.options();
  const Timing& t = options.timing;
  LocalStatus s;
  s.base_url = local.base_url();
  s.active_model = local.active_model();
  if (auto v = version(s.base_url, t.status_version)) {
    s.running = true;
    s.version = std::move(*v);
  }
  if (s.running) {
    // A failed listing leaves models empty, so the chosen model counts as not installed and ready
    // becomes false although the server runs.
    if (auto models = list_models(s.base_url, t.status_tags)) s.models = std::move(*models);
  }
  // A file name may hold bytes that are not valid UTF-8, which JSON text cannot carry.
  if (auto program = find_exe(options.places)) s.executable = util::lossy_utf8(program->string());
  for (const auto& m : s.models) {
    // Names are matched by same_model and not by equality: "Llama3" fits "llama3:latest", and an
    // empty choice fits nothing.
    if (same_model(m.name, s.active_model)) s.active_model_installed = true;
  }
  s.enabled = local.enabled();
  s.ready = s.enabled && s.running && s.active_model_installed;
  local.set_ready(s.ready);
  if (s.running) s.loaded = loaded_models(s.base_url, t.loaded);
  s.installed = !s.executable.empty() || s.running;
  s.progress = progress_snapshot(local);
  return s;
}

std::expected<void, std::string> stop_local(const LocalModels& local) {
  const Timing t = local.options().timing;
  const std::string base = local.base_url();
  for (const auto& m : loaded_models(base, t.loaded)) {
    json::OrderedJson body = json::OrderedJson::object();
    // A keep_alive of 0 makes Ollama drop the model from memory at once. The outcome of each
    // request is ignored, because the version checks below decide the result.
    body["keep_alive"] = 0;
    body["model"] = m.name;
    net::Request request = json_request("POST", base + "/api/generate", body);
    net::Limits limits;
    limits.connect = t.unload;
    limits.total = t.unload;
    (void)net::fetch(request, limits);
  }
  // Only the server this program started is ended; one that runs as a service or in a container
  // is left alone and reported below.
  stop_started_server(local);
  for (int check = 0; check < t.stop_checks; ++check) {
    if (!version(base, t.stop_check)) {
      local.set_ready(false);
      util::log("LOCAL", "Lokale KI ausgeschaltet \u2013 Ollama beendet");
      return {};
    }
    // No pause follows the last check: with stop_checks at 3 there are three version requests and
    // two pauses.
    if (check + 1 < t.stop_checks) std::this_thread::sleep_for(t.stop_pause);
  }
  local.set_ready(false);
  return std::unexpected(textf("ollama_still_running", {base}));
}

std::expected<void, std::string> delete_model(const LocalModels& local, const std::string& model) {
  const Timing t = local.options().timing;
  json::OrderedJson body = json::OrderedJson::object();
  body["model"] = model;
  net::Request request = json_request("DELETE", local.base_url() + "/api/delete", body);
  net::Limits limits;
  limits.connect = t.delete_total;
  limits.total = t.delete_total;
  auto res = net::fetch(request, limits);
  if (!res) return std::unexpected(textf("ollama_unreachable", {res.error().message}));
  // A transfer that failed was handled above; here the server did answer, so its status and its
  // own explanation go into the text.
  if (res->status < 200 || res->status > 299) {
    return std::unexpected(
        textf("delete_failed", {net::status_text(res->status), llm_client::error_body_message(res->body)}));
  }
  return {};
}

}  // namespace velk::ollama

#pragma once
// The host's model offer: the catalogue models that the local model server holds in exactly the
// listed version. A refresh checks that the server runs and logs no prompts, compares the cloud's
// catalogue with the installed models and their content digests, keeps the result, and starts
// the preparation of a further catalogue model when none runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "mesh/host/preparation.hpp"
#include "mesh/node/offered_model.hpp"
#include "mesh/setup/setup.hpp"

namespace velk::mesh::host {

struct OfferFailure {
  std::string code;  // "no_ollama", "ollama_log", "error"
  std::string detail;
  bool operator==(const OfferFailure&) const = default;
};

// The offer as the last refresh left it.
class OfferBook {
 public:
  std::vector<OfferedModel> offered() const;
  std::vector<std::pair<std::string, std::string>> prepared() const;  // (id, local digest)
  std::optional<std::chrono::system_clock::time_point> no_ollama_since() const;

 private:
  friend class OfferRefresh;
  mutable std::shared_mutex lock_;
  std::vector<OfferedModel> offered_;
  std::vector<std::pair<std::string, std::string>> prepared_;
  std::optional<std::chrono::system_clock::time_point> no_ollama_since_;
};

// What a refresh reaches outside: each bound to the program by the node, to stubs by tests.
struct OfferEnv {
  // Nothing when the local server runs (starting it when needed), else the error text.
  std::function<std::expected<void, std::string>()> ensure_local_server;
  // The cloud's answer to GET /api/mesh/models.
  std::function<std::expected<json::Json, std::string>()> fetch_catalogue;
  std::string ollama_base;                // the local server's base address, normalised by the caller
  std::vector<std::string> mesh_models;   // the setting
  std::function<std::pair<std::uint64_t, std::uint64_t>()> memory_mb;  // (VRAM, RAM)
  std::function<std::optional<std::uint64_t>()> free_disk;             // of the local models folder
  std::vector<std::filesystem::path> log_paths = setup::log_paths();
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Starts a preparation; start_preparation in the program.
  std::function<void(std::string base, std::string model, std::vector<sharded::Part> parts)> start;
  bool updates_only = false;
};

// The local digest named by a modelfile: the first "FROM " line's run of 64 hex digits one
// character after its first "sha256"; empty for anything else.
std::string local_digest_from_modelfile(std::string_view modelfile);

// The local model server's folder of models: OLLAMA_MODELS, else <profile>/.ollama/models.
std::filesystem::path local_models_dir(const platform::EnvLookup& env = platform::process_env());

class OfferRefresh {
 public:
  OfferRefresh(std::shared_ptr<OfferBook> book, std::shared_ptr<Preparation> preparation)
      : book_(std::move(book)), preparation_(std::move(preparation)) {}
  std::expected<void, OfferFailure> refresh(const OfferEnv& env);

 private:
  std::shared_ptr<OfferBook> book_;
  std::shared_ptr<Preparation> preparation_;
};

// GB as the hardware record gives them to whole MB (negative 0, too large the largest value).
std::uint64_t gb_to_mb(double gb);

}  // namespace velk::mesh::host

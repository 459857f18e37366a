#pragma once
// The local model server's part of the application state: the set-up progress with its cancel
// request, the catalogue and hardware slots, the server process this program started, and the
// options every wait and address comes from. A handle: copies share everything, so a task keeps a
// copy while the commands go on using the state. The model client's state is shared too: the base
// URL, the chosen local model and the local switch are read from its configuration, and its
// `local_available` flag is the local-ready flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "llm_client/client.hpp"
#include "ollama/hardware_info.hpp"
#include "ollama/progress.hpp"
#include "ollama_library/catalog.hpp"

namespace velk::ollama {

// Every wait. The defaults are the real values; tests shorten them.
struct Timing {
  std::chrono::milliseconds connect{20'000};          // connecting to the local server
  std::chrono::milliseconds status_version{1'500};
  std::chrono::milliseconds ready_version{2'000};     // "does a server answer?" before starting one
  std::chrono::milliseconds status_tags{3'000};
  std::chrono::milliseconds pull_tags{5'000};         // the check after a pull
  std::chrono::milliseconds recommend_tags{2'000};
  std::chrono::milliseconds loaded{2'000};            // /api/ps
  int start_attempts = 60;
  std::chrono::milliseconds start_pause{500};
  std::chrono::milliseconds start_check{1'000};
  std::chrono::milliseconds unload{15'000};           // one unload request of the switch-off
  std::chrono::milliseconds stop_grace{5'000};        // SIGTERM to SIGKILL of the server we started
  int stop_checks = 20;
  std::chrono::milliseconds stop_check{500};
  std::chrono::milliseconds stop_pause{250};
  std::chrono::milliseconds delete_total{30'000};
  std::chrono::milliseconds pull_stall{120'000};
  std::chrono::milliseconds download_stall{60'000};
  std::chrono::milliseconds progress_every{250};      // at most one progress event per this time
  // A setup whose flow has not reported anything for this long counts as abandoned, so a flow
  // that died without finishing cannot block every later setup until a restart.
  std::chrono::milliseconds setup_abandoned{30 * 60'000};
  ollama_library::PageLimits page;
};

// Where the server program is looked for and installed.
struct Places {
  std::optional<std::filesystem::path> home;      // default: $HOME
  std::optional<std::string> path_list;           // default: $PATH
  std::vector<std::filesystem::path> system_dirs = {"/usr/local/bin", "/usr/bin"};
  std::optional<std::filesystem::path> prefix;    // where an install goes; default: <home>/.local
};

// The server's Linux release that an install downloads: a fixed version and the SHA-256 digest of
// its archive, compared before anything is unpacked.
struct ReleasePin {
  std::string version;  // "0.0.0"
  std::string archive;  // "ollama-linux-amd64.tgz"
  std::string sha256;   // 64 lower-case hex digits
};

struct Options {
  Timing timing;
  Places places;
  std::optional<ReleasePin> release;   // none: the pin built into this program
  std::string library_site;            // empty: the remote-host table's "ollama-library"
  std::string download_site;           // empty: the remote-host table's "ollama-download"
  std::filesystem::path data_dir;      // empty: util::data_dir()
  HardwareProbe probe;                 // none: unknown_hardware()
  // The clock of the catalogue's freshness and age rules.
  std::function<ollama_library::Clock::time_point()> now;
  // Raised while a model pull runs and lowered when it ends (the keep-awake job counter).
  std::function<void(bool started)> busy_job;
};

class ServerProcess;

class LocalModels {
 public:
  explicit LocalModels(llm_client::ModelClient client, Options options = {});

  const llm_client::ModelClient& client() const { return client_; }
  Options options() const;
  void set_options(Options options) const;

  std::filesystem::path data_dir() const;
  std::string library_site() const;
  std::string download_site() const;

  // The configured base URL, chosen model and switch, each copied under the configuration's lock.
  std::string base_url() const;
  std::string active_model() const;
  bool enabled() const;

  bool ready() const;
  void set_ready(bool ready) const;

  struct Shared {
    mutable std::shared_mutex options_lock;
    Options options;

    std::mutex progress_lock;
    LocalSetupProgress progress;
    std::uint64_t generation = 0;                      // of the running (or last) setup
    std::chrono::steady_clock::time_point touched{};   // last change of the progress

    std::atomic<bool> cancel{false};
    std::mutex cancel_lock;
    std::stop_source cancel_source;  // fires on a cancel request; renewed by every begin

    ollama_library::CatalogSlot catalog;

    std::shared_mutex hardware_lock;
    std::optional<HardwareInfo> hardware;

    std::mutex server_lock;
    std::shared_ptr<ServerProcess> started;  // the server process this program started, if any

    std::mutex install_lock;  // one installation at a time, whoever asks
    std::atomic<std::uint64_t> download_counter{0};
  };
  std::shared_ptr<Shared> shared;

 private:
  llm_client::ModelClient client_;
};

}  // namespace velk::ollama

#pragma once
// Finding the local model server's program, starting it at the configured address, stopping the
// one this program started, and making sure a server answers (installing it first when needed).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "ollama/manager.hpp"

namespace velk::ollama {

// The first existing regular file named "ollama" (links followed) among: <home>/.local/bin (where
// an install of this program goes), every absolute entry of PATH in order (empty and relative
// entries are skipped: they would name a file relative to whatever the current folder is), and
// the system folders. Nothing is cached.
std::optional<std::filesystem::path> find_exe(const Places& places);
// Where an install goes: the prefix of Places, else <home>/.local.
std::filesystem::path install_prefix(const Places& places);

// The OLLAMA_HOST value of a base URL: what follows "://" (all of it without one), trailing "/"
// removed. "http://localhost:11434" gives "localhost:11434".
std::string host_value(std::string_view base_url);

// A server process this program started, in a session of its own so its helpers go with it.
// A reaper thread collects its exit, so it never lingers as a zombie; signals go only to its
// process group while it has not been collected (so the id cannot have been reused).
class ServerProcess {
 public:
  static std::expected<std::shared_ptr<ServerProcess>, std::string> spawn(const std::filesystem::path& program,
                                                                          const std::string& host);
  ~ServerProcess();
  pid_t pid() const { return pid_; }
  bool running() const;
  // SIGTERM to its group, SIGKILL after `grace`; true when it has ended.
  bool stop(std::chrono::milliseconds grace);

  struct State;

 private:
  ServerProcess(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}
  pid_t pid_;
  std::shared_ptr<State> state_;
};

// Starts the server when none answers; see the texts ollama_not_installed, ollama_start_failed,
// ollama_no_answer.
std::expected<void, std::string> start_server(const LocalModels& local);
// Ends the server this program started, if it still runs; servers started otherwise are never
// touched. True when one was ended.
bool stop_started_server(const LocalModels& local);
// The process id of the server this program started and that still runs.
std::optional<pid_t> started_server_pid(const LocalModels& local);

// Makes sure a server answers: already running, installed but stopped (start it), or not
// installed (install it first, then start it).
std::expected<void, std::string> ensure_ready(const LocalModels& local);

}  // namespace velk::ollama

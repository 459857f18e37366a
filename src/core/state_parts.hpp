#pragma once
// The parts of the application state whose subsystems are not built yet, holding only the values
// they have when the program starts. Each part is a handle: copies share the same values, so a
// task may keep a copy while the commands go on using the state. The owning subsystems replace
// these with their own types as they land.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "llm_client/client.hpp"
#include "sandbox/state.hpp"
#include "ollama/manager.hpp"
#include "proxy/oauth.hpp"
#include "vault/vault.hpp"

namespace velk::proxy {
class LocalApiServer;
}

namespace velk::core {

// The sandbox's part: its progress record and set-up lock (sandbox/state.hpp). Every sandbox
// operation takes it as `state.sandbox`.
using SandboxHandle = sandbox::SandboxHandle;
using sandbox::new_sandbox_handle;

// The sandbox desktop: status, sizes and switches mirrored from the settings.
struct DesktopStatus {
  std::string state = "stopped";
  std::string message;
  std::string viewer_url;
  std::string current_url;
  std::string current_title;
  std::string last_action;
  std::string stream;
  std::string encoder;
  std::string stream_note;
  std::uint32_t width = 1600;
  std::uint32_t height = 900;
  bool mascot = true;
};

struct DesktopSize {
  std::uint32_t width = 1600;
  std::uint32_t height = 900;
};

struct DesktopManager {
  struct Shared {
    std::shared_mutex status_lock;
    DesktopStatus status;
    std::shared_mutex size_lock;
    DesktopSize auto_size;                    // the size used for the resolution "auto"
    std::atomic<bool> gpu{true};              // mirrors `desktop_gpu`
    std::shared_mutex stream_lock;
    std::string stream_mode = "auto";         // mirrors `desktop_stream`
    std::atomic<std::int64_t> started_at{0};  // seconds since the epoch at construction
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};
// The sandbox desktop's viewer page: "http://127.0.0.1:16080/velk.html?token=<desktop token>".
std::string viewer_url(std::string_view token);
// The desktop token is the process-wide one (core::desktop_token) in the program.
DesktopManager new_desktop_manager(std::string_view token);

// The model client's shared state: the client itself (its configuration record, counters and
// caches; every copy of `client` is the same client) and the vault copy used inside the client.
struct ClientState {
  struct Shared {
    std::shared_mutex vault_lock;
    std::optional<vault::Vault> vault_slot;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  llm_client::ModelClient client = llm_client::new_limits_state();
};
ClientState new_client_state();

// The local API: the pending OpenRouter sign-in (shared with the server's callback) and the
// server once core::start_local_api has started it.
struct LocalApiState {
  proxy::OAuthSlot oauth;
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<proxy::LocalApiServer> server;
    std::uint16_t port = 18493;  // where the server listens (or would)
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// Files staged for export from the sandbox and the file types that never leave it.
struct ExportGuard {
  struct Shared {
    std::shared_mutex lock;
    std::vector<std::string> blocked;  // file extensions with their dot
    std::vector<std::string> staged;
    bool auto_approve = false;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};
// ".exe", ".bat", ... in their fixed order.
const std::vector<std::string>& default_blocked_extensions();
ExportGuard new_export_guard();

// The chat agent's run state and the memory vault of the current project.
struct AgentShared {
  using Notifier = std::function<void(const std::string& title, const std::string& body)>;
  struct Shared {
    std::shared_mutex run_lock;
    std::string status = "idle";
    std::shared_mutex vault_lock;
    std::filesystem::path memory_vault;  // the current memory vault folder
    std::shared_mutex notifier_lock;
    Notifier notifier;                   // at most one; set by the setup hook
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  // True while a chat task runs, waits, pauses or asks.
  bool is_busy() const;
  std::filesystem::path current_vault_dir() const;
  void set_vault_dir(std::filesystem::path folder) const;
  void set_notifier(Notifier notifier) const;
  Notifier notifier() const;
};
AgentShared new_agent_shared(std::filesystem::path memory_vault);

// The local model server: set-up progress, cached records and the server it started (the
// ollama module's handle, sharing the model client's state).
struct LocalModelManager {
  ClientState llm;  // the same state as the application state's `llm`
  ollama::LocalModels models{llm.client};
};
// Pulls count as long jobs for the keep-awake worker.
LocalModelManager new_local_model_manager(ClientState llm);

// The sandbox tool sets; shares the sandbox and desktop parts.
struct ToolsetManager {
  SandboxHandle sandbox;
  DesktopManager desktop;
};
ToolsetManager new_toolset_manager(SandboxHandle sandbox, DesktopManager desktop);

// The heartbeat list and its file.
struct HeartbeatStore {
  std::filesystem::path path;
  struct Shared {
    std::shared_mutex lock;
    std::size_t count = 0;  // the list itself comes with the heartbeat subsystem
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};
HeartbeatStore new_heartbeat_store(std::filesystem::path path);

// The memory upkeep status and its marker.
struct UpkeepState {
  struct Shared {
    std::shared_mutex status_lock;
    bool running = false;
    std::shared_mutex marker_lock;
    std::uint64_t marker = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};
UpkeepState new_upkeep_state();

// The code session store over code/sessions of the data folder.
struct CodeSessionStore {
  std::filesystem::path folder;
};
CodeSessionStore new_code_session_store(const std::filesystem::path& data_dir);

}  // namespace velk::core

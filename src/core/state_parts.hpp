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

#include "agent/run_state.hpp"
#include "desktop/state.hpp"
#include "code/mod/store.hpp"
#include "diff_guard/staging.hpp"
#include "llm_client/client.hpp"
#include "maintenance/status.hpp"
#include "memory/handle.hpp"
#include "sandbox/state.hpp"
#include "ollama/manager.hpp"
#include "proxy/oauth.hpp"
#include "vault/vault.hpp"

namespace velk::proxy {
class LocalApiServer;
}

namespace velk::toolsets {
struct Installer;
}
namespace velk::heartbeats {
class Store;
}

namespace velk::core {

// The sandbox's part: its progress record and set-up lock (sandbox/state.hpp). Every sandbox
// operation takes it as `state.sandbox`.
using SandboxHandle = sandbox::SandboxHandle;
using sandbox::new_sandbox_handle;

// The sandbox desktop's part (desktop/state.hpp): status, session, sizes and switches.
using DesktopManager = desktop::DesktopState;
using desktop::DesktopStatus;
// The desktop token is the process-wide one (core::desktop_token) in the program; the viewer port
// is VELK_DESKTOP_PORT or 16080.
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
// server once core::start_local_api has started it, or why it has not.
struct LocalApiState {
  proxy::OAuthSlot oauth;
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<proxy::LocalApiServer> server;
    std::uint16_t port = 18493;  // where the server listens (or would)
    bool started = false;        // start_local_api ran
    bool in_cloud = false;       // an instance in the cloud serves no local API
    std::string error;           // the last start's failure, while no server runs
    bool port_taken = false;     // that failure: another program holds the port
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// Files staged for export from the sandbox and the file types that never leave it.
struct ExportGuard {
  struct Shared {
    std::shared_mutex lock;
    std::vector<std::string> blocked;  // file extensions with their dot
    bool auto_approve = false;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  diff_guard::Staging staging;  // the files waiting for the user's decision
};
// ".exe", ".bat", ... in their fixed order.
const std::vector<std::string>& default_blocked_extensions();
ExportGuard new_export_guard();
// How a file is staged now: into the workspace folder, with the guard's blocked types and its
// automatic approval as the settings left them.
diff_guard::StageOptions stage_options(const ExportGuard& guard);

// The chat agent's run state (and the memory vault of the current project) is the agent's own.
using AgentShared = agent::AgentShared;
using agent::new_agent_shared;

// The local model server: set-up progress, cached records and the server it started (the
// ollama module's handle, sharing the model client's state).
struct LocalModelManager {
  ClientState llm;  // the same state as the application state's `llm`
  ollama::LocalModels models{llm.client};
};
// Pulls count as long jobs for the keep-awake worker.
LocalModelManager new_local_model_manager(ClientState llm);

// The sandbox tool sets; shares the sandbox and desktop parts. `installer` holds the installer's
// state and its one task (toolsets/installer.hpp).
struct ToolsetManager {
  SandboxHandle sandbox;
  DesktopManager desktop;
  std::shared_ptr<toolsets::Installer> installer;
};
ToolsetManager new_toolset_manager(SandboxHandle sandbox, DesktopManager desktop);

// The heartbeat list and its file (heartbeats/store.hpp); copies share the one store.
struct HeartbeatStore {
  std::filesystem::path path;
  std::shared_ptr<heartbeats::Store> store;
};
HeartbeatStore new_heartbeat_store(std::filesystem::path path);

// The memory upkeep status the window sees (one for the whole application).
using UpkeepState = maintenance::UpkeepState;
UpkeepState new_upkeep_state();

// The code session store over code/sessions of the data folder.
using CodeSessionStore = code::CodeStore;
CodeSessionStore new_code_session_store(const std::filesystem::path& data_dir);

}  // namespace velk::core

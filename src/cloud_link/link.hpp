#pragma once
// `CloudLink`: the one shared state of the link between this computer and the maker's cloud,
// built once at start (new_link) and shared by the commands and the cloud's background tasks.
//
// Locks: `config` and `status` are never held together, and no request, wait or event happens
// while either is held (copy, release, then act). The outbox, the confirmations and the clocks
// are small locks or atomics of their own.
//
// What the link needs of the rest of the program comes through `Services`, which the program
// binds (commands/cloud_wiring.cpp); tests bind their own. A service the program lacks answers
// with its "not available" text, never with a made-up success.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud_link/config.hpp"
#include "cloud_link/signal.hpp"
#include "settings/app_settings.hpp"
#include "sync/settings_push.hpp"
#include "vault/cloud_settings.hpp"
#include "vault/vault.hpp"

namespace velk::cloud_link {

using std::chrono::milliseconds;

// Every wait of the cloud link; the defaults are the real values. VELK_CLOUD_TIME_PERCENT (1 to
// 100) scales all of them for tests of the running program.
struct Timing {
  milliseconds request_connect{15'000};
  milliseconds request_total{60'000};
  milliseconds short_request{20'000};  // token usage and the like
  milliseconds plan_request{15'000};
  milliseconds login_poll{3'000};
  int login_attempts = 180;
  milliseconds confirm_wait{55'000};
  milliseconds logged_out_wait{60'000};
  milliseconds disabled_wait{300'000};
  milliseconds backoff_start{2'000};
  milliseconds backoff_cap{120'000};
  milliseconds ws_connect{30'000};
  milliseconds pulse{2'000};
  milliseconds ack_limit{4'000};
  milliseconds leader_sync{300'000};
  milliseconds delayed_sync{5'000};
  milliseconds chats_sync_wait{2'000};  // after an agent step, so the window has saved the chat
  milliseconds account_period{600'000};
  milliseconds settings_upload_delay{1'500};
  milliseconds busy_retry{20'000};
  milliseconds stale_retry{2'000};
  milliseconds sync_retry{60'000};
  milliseconds desktop_retry{1'000};
  int desktop_attempts = 21;
  milliseconds exit_sync{20'000};
  milliseconds exit_close{2'000};
  milliseconds version_check{3'600'000};
  std::int64_t code_grant_secs = 300;
};
// All waits times percent / 100 (counts unchanged).
Timing scaled(Timing timing, int percent);
// The real values, scaled by VELK_CLOUD_TIME_PERCENT when it is set to 1..100.
Timing timing_from_env();

// One session's outgoing queue: unbounded, never waits. Once closed, messages are dropped.
class Outbox {
 public:
  bool push(std::string frame);
  std::deque<std::string> take_all();
  void close();
  bool closed() const;
  // Called after every push (the session's event loop drains the queue).
  void set_wake(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  std::function<void()> wake_;
};
using Sender = std::shared_ptr<Outbox>;

// The cloud's base address and the session token while the user is logged in.
struct Access {
  std::string base;
  std::string token;
};

struct FetchedSkill {
  std::string skill_md;
  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
};

class CloudLink;

struct Services {
  // ---- the window ----
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<void()> show_window;
  // Hands an address to the system's opener; its error text.
  std::function<std::expected<void, std::string>(const std::string& address)> open;

  // ---- settings ----
  // Applies the settings that the user allowed on top of a cloud message (the message itself
  // goes through settings::apply_cloud_settings): keys outside what a patch may set, under the
  // window's own rules. Until bound, the log says the settings are not available yet.
  std::function<std::expected<void, std::string>(const nlohmann::json& patch)> apply_allowed_patch;
  // Applies a stored record to the running program; a change of the plan in use also fetches
  // the model lists again (core/apply_settings.cpp).
  std::function<void(const settings::AppSettings&)> apply_settings;

  // ---- the chat agent ----
  std::function<bool()> agent_busy;
  std::function<std::expected<void, std::string>(const std::string&)> answer_question;
  std::function<std::expected<std::string, std::string>(const std::string&)> side_answer;
  std::function<std::expected<void, std::string>(const std::string&)> steer;
  std::function<void()> cancel_task;
  std::function<void()> pause_task;
  std::function<void()> resume_task;
  std::function<void()> speed_up;  // sets the speed-up flag when the status allows it
  std::function<void(bool)> set_hold;

  // ---- the sandbox desktop ----
  std::function<std::expected<std::string, std::string>()> snapshot_png;  // base64
  std::function<std::expected<void, std::string>()> ensure_desktop;
  std::function<void()> check_desktop_health;
  // The desktop's local websocket bridge, "ws://127.0.0.1:<port>/websockify?token=<token>".
  std::function<std::string()> desktop_bridge_url;

  // ---- code sessions ----
  // The operations a caller outside the window may run at all.
  std::function<bool(const std::string& method)> code_method_allowed;
  std::function<std::expected<nlohmann::json, std::string>(const std::string& method, const nlohmann::json& params)>
      code_call;

  // ---- the file sync (its engine lands with the sync subsystem) ----
  // Syncs every root once; called with `sync_lock` held. Until bound: "Not available yet: file sync.".
  std::function<std::expected<void, std::string>(CloudLink&)> sync_roots;
  // The chats-only sync after agent steps; nothing until bound.
  std::function<void(CloudLink&)> sync_chats;
  // The live home sync (Mutagen): pause and start; nothing until bound.
  std::function<std::expected<void, std::string>()> pause_live_sync;
  std::function<void(const Access&)> start_live_sync;
  // Ends the SSH tunnel to the cloud and forgets its token (signing out); nothing until bound.
  std::function<void()> end_tunnel;

  // ---- the updater ----
  // The version the update service offers, none when there is none.
  std::function<std::optional<std::string>()> check_update;

  // ---- skills ----
  std::function<std::expected<FetchedSkill, std::string>(const std::string& url)> fetch_skill;
  // nullopt: no manifest.json; else the signature status ("valid" for an author-signed package) or
  // the check's error text.
  std::function<std::expected<std::optional<std::string>, std::string>(const FetchedSkill&)> package_signature;
};

class CloudLink {
 public:
  CloudLink(ConfigFile file, Timing timing, std::optional<vault::Vault> vault);
  CloudLink(const CloudLink&) = delete;
  CloudLink& operator=(const CloudLink&) = delete;

  const ConfigFile file;
  const Timing timing;
  const std::optional<vault::Vault> vault;  // the settings store (tests may run without)
  const net::Headers headers;               // the cloud's request headers
  Services services;                        // bound before start(); read-only afterwards

  mutable std::shared_mutex config_lock;
  CloudConfig config;
  mutable std::shared_mutex status_lock;
  CloudStatus status;

  std::mutex outbox_lock;
  Sender outbox;  // present while a session is up
  std::mutex sync_lock;

  Signal login_changed;
  Signal wake_session;
  Signal stop_session;
  Broadcast session_closed;

  std::atomic<bool> app{false};  // the window exists; until then nothing is emitted
  std::atomic<std::int64_t> mirror_step_at{0};
  std::atomic<std::int64_t> mirror_idle_at{0};
  std::atomic<std::int64_t> code_grant_until{0};
  std::atomic<std::int64_t> task_grant_until{0};
  std::atomic<bool> was_unreachable{false};
  // Held while a task is put on hold, resumed or handed to the cloud: the flag, the agent's hold
  // and the log change together, so a pulse's hold and a lease's resume never interleave (an
  // interleaving left the flag set with the agent running, and no later pulse held it again).
  std::mutex hold_lock;

  std::mutex confirm_lock;
  std::map<std::string, std::shared_ptr<std::promise<bool>>> confirmations;

  std::mutex ack_lock;
  std::optional<std::chrono::steady_clock::time_point> ack_wait_since;

  std::mutex version_lock;
  std::optional<std::chrono::steady_clock::time_point> last_version_check;

  // Remote desktop views: how many run, and when one last started or ended (Unix seconds).
  std::atomic<int> remote_viewers{0};
  std::atomic<std::int64_t> last_remote_view{0};
  // The views asked for and not ended yet (waiting for the yes included), each with the stop that
  // signing out pulls; bounded by kMaxRemoteViews (remote.hpp).
  std::mutex views_lock;
  std::map<std::uint64_t, std::stop_source> views;
  std::uint64_t next_view = 0;

  // The cloud's commands being handled now, and the views asked for and not ended (bounded by
  // kMaxRunningCommands and kMaxRemoteViews, remote.hpp).
  std::atomic<int> running_commands{0};
  std::atomic<int> open_views{0};

  // Settings messages that wait for the user's yes, handled one after the other.
  std::mutex settings_queue_lock;
  std::deque<settings::CloudSettings> settings_queue;
  bool settings_worker = false;
};

// The process-wide sync epoch in effect.
std::atomic<std::uint64_t>& current_epoch();

// Builds the link: loads cloud.json, saves it at once (a new device id is kept, a plain token
// sealed, an unusable sealed token dropped), takes its epoch as the current one.
std::shared_ptr<CloudLink> new_link(ConfigFile file, Timing timing = timing_from_env(),
                                    std::optional<vault::Vault> vault = std::nullopt);

// The base address and token while logged in, else none (how every caller learns it).
std::optional<Access> url_and_token(const CloudLink& link);
// The access of the settings push and the other requests of neighbours.
sync::CloudAccess cloud_access(const CloudLink& link, const Access& access);

CloudConfig config_copy(const CloudLink& link);
CloudStatus status_copy(const CloudLink& link);
// Changes the configuration under its lock and saves cloud.json.
void change_config(CloudLink& link, const std::function<void(CloudConfig&)>& change);
// Changes the status under its lock, then emits the copy as "cloud-event" {"kind": "status"}.
void change_status(CloudLink& link, const std::function<void(CloudStatus&)>& change);
// Emits "cloud-event" {"kind": "status", "status": ...} when the window exists.
void emit_status(const CloudLink& link, const CloudStatus& status);
// Emits "cloud-event" with a payload of its own when the window exists.
void emit_cloud_event(const CloudLink& link, const nlohmann::json& payload);

// Puts one message into the running session's queue; dropped when no session is up.
void send_to_session(CloudLink& link, std::string frame);
// Whether a session's queue takes messages now.
bool session_up(CloudLink& link);

// ---- requests to the cloud --------------------------------------------------------------------

struct Reply {
  int status = 0;
  std::string body;
};
// One request with the cloud's headers (and the bearer token when given). Refused before anything
// is sent when the address is neither https nor this computer: the token never travels in the clear.
std::expected<Reply, std::string> cloud_request(const CloudLink& link, const std::string& method, const std::string& url,
                                                const std::optional<std::string>& token,
                                                const std::optional<nlohmann::json>& body,
                                                std::optional<milliseconds> total = std::nullopt);

// The localised "cloud_unreachable" text with the reason.
std::string unreachable_text(std::string_view reason);
// The localised "cloud_not_logged_in" text.
std::string not_logged_in_text();

// ---- the sync's frame (the engine is a service) ---------------------------------------------------

// "not started" before the window exists; the localised not-logged-in text; success at once with
// no_cloud; otherwise the roots under `sync_lock`.
std::expected<void, std::string> sync_now(CloudLink& link);
// The chats-only sync after agent steps: it waits `chats_sync_wait` first, so the chat the
// window saves after the step is in it.
void sync_chats_soon(CloudLink& link, std::stop_token stop = {});
// A progress report of the sync: raises status.sync_progress (never lowers it), tells the window
// and the cloud.
void report_sync_progress(CloudLink& link, float fraction);

// The last steps at exit: a last sync while leading (bounded), then the session's close frame.
void exit_handoff(CloudLink& link);

// Ends every remote desktop view and the SSH tunnel at once (signing out): nothing the login
// opened outlives it.
void end_signed_in_channels(CloudLink& link);

}  // namespace velk::cloud_link

#include "cloud_link/remote.hpp"

#include <algorithm>
#include <array>
#include <future>

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::cloud_link {
namespace {

settings::AppSettings read_settings(const CloudLink& link) {
  return link.vault ? vault::read_settings(*link.vault) : settings::AppSettings{};
}

// The keys of a patch that only the user's yes lets through: paths, keys, the sandbox and the
// local API. None of them is among what a patch may set by itself.
constexpr std::array<std::string_view, 9> kNeedsYes = {"memory_vault_path", "workspace_path", "api_keys",
                                                      "connectors",        "local_api",      "sandbox_engine",
                                                      "sandbox_tools",     "allow_lan",      "confine_apps"};

// Code operations that only read. Not here, so they ask: "heartbeat_assist" (a model call, paid
// for), "mcp_list" (starts the project's MCP servers) and everything that writes or runs.
constexpr std::array<std::string_view, 25> kReadOnlyCode = {
    "tree",       "files",       "search",      "memory",         "models",           "agents",
    "status",     "folders",     "git_log",     "commands",       "sessions",         "git_diff",
    "git_show",   "read_text",   "processes",   "turn_diff",      "git_check",        "heartbeats",
    "git_status", "git_remote",  "get_session", "git_file_at",    "git_branches",     "export_session",
    "heartbeat_models"};

// The cloud's commands that run without a yes: the session's own messages, reads and brakes.
constexpr std::array<std::string_view, 7> kUnasked = {"ping",       "lease",    "pulse_ack", "screenshot",
                                                      "sync_now",   "cancel",   "pause"};

void push(const Sender& sender, std::string frame) {
  if (sender) sender->push(std::move(frame));
}

// Values of keys that hold secrets are never shown.
bool secret_key(std::string_view key) { return key == "api_keys" || key == "connectors"; }

// A patch value as the question shows it: whole, as compact JSON. The window scrolls a long one.
std::string shown(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void apply_now(CloudLink& link, const settings::CloudSettings& message, bool allowed) {
  if (!link.vault) return;
  settings::CloudSettingsOptions options;
  // Until the user said yes, the guarded keys, the autonomy level and the API keys stay as they are.
  options.guarded = !allowed;
  auto stored = settings::apply_cloud_settings(*link.vault, message, options);
  if (!stored || !allowed || !message.patch.is_object()) return;
  nlohmann::json extra = nlohmann::json::object();
  for (auto it = message.patch.begin(); it != message.patch.end(); ++it)
    if (needs_yes_key(it.key())) extra[it.key()] = it.value();
  if (extra.empty()) return;
  if (!link.services.apply_allowed_patch) {
    util::log("CLOUD", "Noch nicht verfügbar: Einstellungen.");
    return;
  }
  if (auto done = link.services.apply_allowed_patch(extra); !done) util::log("CLOUD", done.error());
}

// The parts of a settings message that change paths, keys, the sandbox, the local API or how
// freely the agent acts; none when it holds nothing of the kind.
std::optional<settings::CloudSettings> sensitive_part(const settings::CloudSettings& m) {
  settings::CloudSettings held;
  bool any = false;
  if (m.autonomy) {
    held.autonomy = m.autonomy;
    held.autonomy_at = m.autonomy_at;
    any = true;
  }
  if (m.api_keys) {
    held.api_keys = m.api_keys;
    any = true;
  }
  if (m.patch.is_object()) {
    const auto& guarded = settings::guarded_keys();
    for (auto it = m.patch.begin(); it != m.patch.end(); ++it) {
      if (!needs_yes_key(it.key()) && std::find(guarded.begin(), guarded.end(), it.key()) == guarded.end()) continue;
      if (held.patch.is_null()) held.patch = nlohmann::json::object();
      held.patch[it.key()] = it.value();
    }
    if (!held.patch.is_null()) {
      held.patch_at = m.patch_at;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return held;
}

void settings_worker(const std::shared_ptr<CloudLink>& link) {
  for (;;) {
    settings::CloudSettings message;
    {
      std::lock_guard lock(link->settings_queue_lock);
      if (link->settings_queue.empty()) {
        link->settings_worker = false;
        return;
      }
      message = std::move(link->settings_queue.front());
      link->settings_queue.pop_front();
    }
    // Every settings message asks: the grant of an earlier yes to a task never covers one, and
    // a yes here opens no grant.
    const Yes yes = ask_on_pc(*link, "settings", describe_settings(message), settings_changes(message), false);
    if (yes == Yes::given) {
      apply_now(*link, message, true);
    } else if (yes == Yes::too_many) {
      util::log("CLOUD", "Einstellungen vom Handy nicht übernommen: zu viele offene Fragen am PC");
    } else {
      util::log("CLOUD", "Einstellungen vom Handy nicht übernommen: keine Bestätigung am PC");
    }
  }
}

void log_refused(std::string_view what, const std::string& why) {
  util::logf("CLOUD", "Befehl aus der Cloud abgelehnt ({}): {}", what, why);
}

}  // namespace

bool needs_yes_key(std::string_view key) {
  return std::find(kNeedsYes.begin(), kNeedsYes.end(), key) != kNeedsYes.end();
}

bool read_only_code_method(std::string_view method) {
  return std::find(kReadOnlyCode.begin(), kReadOnlyCode.end(), method) != kReadOnlyCode.end();
}

bool unasked_command(std::string_view type) {
  return std::find(kUnasked.begin(), kUnasked.end(), type) != kUnasked.end();
}

std::string too_many_questions_text() { return i18n::message("cloud_too_many_questions", {std::to_string(kMaxOpenQuestions)}); }
std::string too_many_commands_text() { return i18n::message("cloud_too_many_commands", {std::to_string(kMaxRunningCommands)}); }
std::string too_large_text(std::size_t size) {
  return i18n::message("cloud_message_too_large", {std::to_string(size), std::to_string(kMaxMessageBytes)});
}

Yes confirm_on_pc(CloudLink& link, std::string_view what, std::string_view text) {
  if (!link.app.load()) return Yes::refused;
  const settings::AppSettings s = read_settings(link);
  if (!s.phone_confirm) return Yes::given;
  if (s.phone_confirm_grant_mins != 0 && unix_now() < link.task_grant_until.load()) return Yes::given;
  return ask_on_pc(link, what, text);
}

Yes ask_on_pc(CloudLink& link, std::string_view what, std::string_view text, const nlohmann::json& changes,
              bool grants) {
  if (!link.app.load()) return Yes::refused;
  const settings::AppSettings s = read_settings(link);
  const std::string id = new_uuid();
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  {
    // A cloud that asks and asks gets a clear no, not a pile of questions at the PC.
    std::lock_guard lock(link.confirm_lock);
    if (link.confirmations.size() >= kMaxOpenQuestions) return Yes::too_many;
    link.confirmations[id] = promise;
  }
  nlohmann::json event = {{"kind", "confirm"}, {"id", id}, {"what", what}, {"text", std::string(text)}};  // whole
  if (!changes.is_null()) event["changes"] = changes;
  emit_cloud_event(link, event);
  if (link.services.notify) link.services.notify("VELK", i18n::message("cloud_confirm_needed"));
  if (link.services.show_window) link.services.show_window();
  bool allowed = false;
  if (answer.wait_for(link.timing.confirm_wait) == std::future_status::ready) allowed = answer.get();
  {
    std::lock_guard lock(link.confirm_lock);
    link.confirmations.erase(id);
  }
  emit_cloud_event(link, {{"kind", "confirm_done"}, {"id", id}});
  // A no ends any grant; only a yes to a command that may grant opens one.
  if (!allowed) {
    link.task_grant_until.store(0);
  } else if (grants) {
    link.task_grant_until.store(unix_now() + static_cast<std::int64_t>(s.phone_confirm_grant_mins) * 60);
  }
  return allowed ? Yes::given : Yes::refused;
}

void answer_confirmation(CloudLink& link, const std::string& id, bool allow) {
  std::shared_ptr<std::promise<bool>> promise;
  {
    std::lock_guard lock(link.confirm_lock);
    auto it = link.confirmations.find(id);
    if (it == link.confirmations.end()) return;
    promise = it->second;
    link.confirmations.erase(it);
  }
  try {
    promise->set_value(allow);
  } catch (const std::future_error&) {
  }
}

void remote_task(const std::shared_ptr<CloudLink>& link, const Sender& sender, const ToPc& task) {
  const Yes yes = confirm_on_pc(*link, "task", task.prompt);
  if (yes != Yes::given) {
    push(sender, task_rejected_message(task.id, yes == Yes::too_many ? too_many_questions_text() : "pc_declined"));
    return;
  }
  if (link->services.agent_busy && link->services.agent_busy()) {
    push(sender, task_rejected_message(task.id, i18n::message("cloud_pc_busy")));
    return;
  }
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  emit_cloud_event(*link, {{"kind", "task"},
                           {"id", task.id},
                           {"prompt", task.prompt},
                           {"source", task.source},
                           {"chat", opt(task.chat)},
                           {"title", opt(task.title)},
                           {"resume", opt(task.resume)}});
}

void remote_answer(CloudLink& link, const std::string& answer) {
  const Yes yes = confirm_on_pc(link, "answer", answer);
  if (yes == Yes::too_many) log_refused("answer", too_many_questions_text());
  if (yes != Yes::given) return;
  if (!link.services.answer_question) return;
  if (auto done = link.services.answer_question(answer); !done) util::log("CLOUD", done.error());
}

void remote_side_question(CloudLink& link, const Sender& sender, const std::string& req, const std::string& text) {
  // A side answer costs a model call: with phone_confirm on it waits for the yes like any spending.
  const Yes yes = confirm_on_pc(link, "side_question", text);
  if (yes != Yes::given) {
    push(sender, side_answer_message(req, "", yes == Yes::too_many ? too_many_questions_text() : "pc_declined"));
    return;
  }
  if (!link.services.side_answer) {
    push(sender, side_answer_message(req, "", "Not available yet: side answers."));
    return;
  }
  auto answer = link.services.side_answer(text);
  if (answer) {
    push(sender, side_answer_message(req, *answer, ""));
  } else {
    push(sender, side_answer_message(req, "", answer.error()));
  }
}

void remote_steer(CloudLink& link, const std::string& text) {
  const Yes yes = confirm_on_pc(link, "steer", text);
  if (yes == Yes::too_many) log_refused("steer", too_many_questions_text());
  if (yes != Yes::given) return;
  if (link.services.steer) (void)link.services.steer(text);
}

void remote_screenshot(CloudLink& link, const Sender& sender, const std::string& req) {
  std::string png;
  if (link.services.snapshot_png) {
    if (auto shot = link.services.snapshot_png()) png = std::move(*shot);
  }
  push(sender, screenshot_message(req, png));
}

void remote_code(CloudLink& link, const Sender& sender, const std::string& req, const std::string& method,
                 const nlohmann::json& params) {
  auto declined = [&](std::string error) { push(sender, code_reply_message(req, false, nullptr, error)); };
  if (!read_only_code_method(method)) {
    // Only the operations written down as open to the cloud run at all.
    if (!link.services.code_method_allowed || !link.services.code_method_allowed(method)) {
      declined("pc_declined");
      return;
    }
    if (unix_now() >= link.code_grant_until.load()) {
      const bool phone_confirm = read_settings(link).phone_confirm;
      std::string text = method;
      if (params.is_object() && params.contains("prompt") && params["prompt"].is_string())
        text = params["prompt"].get<std::string>();
      const Yes yes = confirm_on_pc(link, "code", text);
      if (yes != Yes::given) {
        declined(yes == Yes::too_many ? too_many_questions_text() : "pc_declined");
        return;
      }
      if (phone_confirm) link.code_grant_until.store(unix_now() + link.timing.code_grant_secs);
    }
  }
  if (!link.services.code_call) {
    push(sender, code_reply_message(req, false, nullptr, "Not available yet: code."));
    return;
  }
  auto result = link.services.code_call(method, params);
  if (result) {
    push(sender, code_reply_message(req, true, *result, ""));
  } else {
    push(sender, code_reply_message(req, false, nullptr, result.error()));
  }
}

void remote_control(CloudLink& link, std::string_view what) {
  const Services& s = link.services;
  if (what == "cancel" && s.cancel_task) s.cancel_task();
  if (what == "pause" && s.pause_task) s.pause_task();
  if (what != "resume" && what != "speed_up") return;
  // Resuming and speeding up put work (and maybe a paid model) back in motion: the yes first.
  const Yes yes = confirm_on_pc(link, what, "");
  if (yes == Yes::too_many) log_refused(what, too_many_questions_text());
  if (yes != Yes::given) return;
  if (what == "resume" && s.resume_task) s.resume_task();
  if (what == "speed_up" && s.speed_up) s.speed_up();
}

void refuse_command(CloudLink&, const Sender& sender, const ToPc& m, const std::string& why) {
  if (m.type == "task") {
    push(sender, task_rejected_message(m.id, why));
  } else if (m.type == "code") {
    push(sender, code_reply_message(m.req, false, nullptr, why));
  } else if (m.type == "side_question") {
    push(sender, side_answer_message(m.req, "", why));
  } else {
    log_refused(m.type, why);
  }
}

nlohmann::json settings_changes(const settings::CloudSettings& m) {
  nlohmann::json out = nlohmann::json::array();
  auto add = [&](std::string key, std::string value) { out.push_back({{"key", std::move(key)}, {"value", std::move(value)}}); };
  auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
  if (m.autonomy) add("autonomy", *m.autonomy);
  if (m.review_count) add("review_count", std::to_string(*m.review_count));
  if (m.preferred_model) add("preferred_model", *m.preferred_model);
  if (m.answer_style) add("answer_style", *m.answer_style);
  if (m.auto_install) add("auto_install", flag(*m.auto_install));
  if (m.chat_effort) add("chat_effort", *m.chat_effort);
  if (m.zorv_visible) add("zorv_visible", flag(*m.zorv_visible));
  if (m.patch.is_object()) {
    for (auto it = m.patch.begin(); it != m.patch.end(); ++it) add(it.key(), secret_key(it.key()) ? "…" : shown(it.value()));
  }
  if (m.api_keys && !m.api_keys->empty()) {
    std::string names;
    for (const auto& [name, key] : *m.api_keys) names += (names.empty() ? "" : ", ") + name;
    add("API keys", names);
  }
  return out;
}

std::string describe_settings(const settings::CloudSettings& m) {
  std::string out;
  for (const auto& change : settings_changes(m))
    out += (out.empty() ? "" : "\n") + change["key"].get<std::string>() + ": " + change["value"].get<std::string>();
  return out;
}

void apply_remote_settings(const std::shared_ptr<CloudLink>& link, settings::CloudSettings message) {
  if (!read_settings(*link).phone_confirm) {
    // The ordinary keys apply at once; paths, keys, the sandbox, the local API, the autonomy level
    // and the other guarded keys (the system prompt among them) still wait for the yes at the PC.
    apply_now(*link, message, false);
    auto held = sensitive_part(message);
    if (!held) return;
    message = std::move(*held);
  }
  // The question may take its time: the session goes on reading meanwhile, and messages keep
  // their order in the queue. The queue holds no more than the PC could be asked at once.
  bool start = false;
  {
    std::lock_guard lock(link->settings_queue_lock);
    if (link->settings_queue.size() >= kMaxOpenQuestions) {
      log_refused("settings", too_many_questions_text());
      return;
    }
    link->settings_queue.push_back(std::move(message));
    if (!link->settings_worker) {
      link->settings_worker = true;
      start = true;
    }
  }
  if (start) util::spawn_task("cloud settings", [link](std::stop_token) { settings_worker(link); });
}

void hold_for_cloud(CloudLink& link, std::string_view reason) {
  if (status_copy(link).plan == "free") return;
  if (link.was_unreachable.load() || !link.app.load()) return;
  if (!link.services.agent_busy || !link.services.agent_busy()) return;
  std::lock_guard hold(link.hold_lock);
  bool expected = false;
  if (!link.was_unreachable.compare_exchange_strong(expected, true)) return;
  if (link.services.set_hold) link.services.set_hold(true);
  util::logf("CLOUD", "Aufgabe angehalten ({}): wartet, wer weitermacht", reason);
  if (link.services.pause_live_sync) {
    if (auto paused = link.services.pause_live_sync(); !paused) util::logf("SYNC", "Mutagen: {}", paused.error());
  }
}

}  // namespace velk::cloud_link

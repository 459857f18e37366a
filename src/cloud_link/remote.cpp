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

constexpr std::array<std::string_view, 27> kReadOnlyCode = {
    "tree",       "files",       "search",      "memory",         "models",           "agents",
    "status",     "folders",     "git_log",     "commands",       "sessions",         "mcp_list",
    "git_diff",   "git_show",    "read_text",   "processes",      "turn_diff",        "git_check",
    "heartbeats", "git_status",  "git_remote",  "get_session",    "git_file_at",      "git_branches",
    "export_session", "heartbeat_models", "heartbeat_assist"};

void push(const Sender& sender, std::string frame) {
  if (sender) sender->push(std::move(frame));
}

// Values of keys that hold secrets are never shown.
bool secret_key(std::string_view key) { return key == "api_keys" || key == "connectors"; }

std::string shown(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (helpers::char_count(text) > 80) text = std::string(helpers::first_chars(text, 80)) + "…";
  return text;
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
    util::log("CLOUD", "Not available yet: settings.");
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
    // With the switch off only the sensitive part of a message is queued, and it still asks.
    const bool always = !read_settings(*link).phone_confirm;
    const std::string text = describe_settings(message);
    if (always ? ask_on_pc(*link, "settings", text) : confirm_on_pc(*link, "settings", text)) {
      apply_now(*link, message, true);
    } else {
      util::log("CLOUD", "Einstellungen vom Handy nicht übernommen: keine Bestätigung am PC");
    }
  }
}

}  // namespace

bool needs_yes_key(std::string_view key) {
  return std::find(kNeedsYes.begin(), kNeedsYes.end(), key) != kNeedsYes.end();
}

bool read_only_code_method(std::string_view method) {
  return std::find(kReadOnlyCode.begin(), kReadOnlyCode.end(), method) != kReadOnlyCode.end();
}

bool confirm_on_pc(CloudLink& link, std::string_view what, std::string_view text) {
  if (!link.app.load()) return false;
  const settings::AppSettings s = read_settings(link);
  if (!s.phone_confirm) return true;
  if (s.phone_confirm_grant_mins != 0 && unix_now() < link.task_grant_until.load()) return true;
  return ask_on_pc(link, what, text);
}

bool ask_on_pc(CloudLink& link, std::string_view what, std::string_view text) {
  if (!link.app.load()) return false;
  const settings::AppSettings s = read_settings(link);
  const std::string id = new_uuid();
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  {
    std::lock_guard lock(link.confirm_lock);
    link.confirmations[id] = promise;
  }
  emit_cloud_event(link, {{"kind", "confirm"},
                          {"id", id},
                          {"what", what},
                          {"text", std::string(text)}});  // whole: the user says yes to all of it
  if (link.services.notify) link.services.notify("VELK", i18n::message("cloud_confirm_needed"));
  if (link.services.show_window) link.services.show_window();
  bool allowed = false;
  if (answer.wait_for(link.timing.confirm_wait) == std::future_status::ready) allowed = answer.get();
  {
    std::lock_guard lock(link.confirm_lock);
    link.confirmations.erase(id);
  }
  emit_cloud_event(link, {{"kind", "confirm_done"}, {"id", id}});
  link.task_grant_until.store(allowed ? unix_now() + static_cast<std::int64_t>(s.phone_confirm_grant_mins) * 60 : 0);
  return allowed;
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
  if (!confirm_on_pc(*link, "task", task.prompt)) {
    push(sender, task_rejected_message(task.id, "pc_declined"));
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
  if (!confirm_on_pc(link, "answer", answer)) return;
  if (!link.services.answer_question) return;
  if (auto done = link.services.answer_question(answer); !done) util::log("CLOUD", done.error());
}

void remote_side_question(CloudLink& link, const Sender& sender, const std::string& req, const std::string& text) {
  // A side answer costs a model call: with phone_confirm on it waits for the yes like any spending.
  if (!confirm_on_pc(link, "side_question", text)) {
    push(sender, side_answer_message(req, "", "pc_declined"));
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
  if (!confirm_on_pc(link, "steer", text)) return;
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
  auto declined = [&] { push(sender, code_reply_message(req, false, nullptr, "pc_declined")); };
  if (!read_only_code_method(method)) {
    // Only the operations written down as open to the cloud run at all.
    if (!link.services.code_method_allowed || !link.services.code_method_allowed(method)) {
      declined();
      return;
    }
    if (unix_now() >= link.code_grant_until.load()) {
      const bool phone_confirm = read_settings(link).phone_confirm;
      std::string text = method;
      if (params.is_object() && params.contains("prompt") && params["prompt"].is_string())
        text = params["prompt"].get<std::string>();
      if (!confirm_on_pc(link, "code", text)) {
        declined();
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
  if (what == "resume" && s.resume_task) s.resume_task();
  if (what == "speed_up" && s.speed_up) s.speed_up();
}

std::string describe_settings(const settings::CloudSettings& m) {
  std::vector<std::string> parts;
  if (m.autonomy) parts.push_back("autonomy: " + *m.autonomy);
  if (m.review_count) parts.push_back("review_count: " + std::to_string(*m.review_count));
  if (m.preferred_model) parts.push_back("preferred_model: " + *m.preferred_model);
  if (m.answer_style) parts.push_back("answer_style: " + *m.answer_style);
  if (m.auto_install) parts.push_back(std::string("auto_install: ") + (*m.auto_install ? "true" : "false"));
  if (m.chat_effort) parts.push_back("chat_effort: " + *m.chat_effort);
  if (m.zorv_visible) parts.push_back(std::string("zorv_visible: ") + (*m.zorv_visible ? "true" : "false"));
  if (m.patch.is_object()) {
    for (auto it = m.patch.begin(); it != m.patch.end(); ++it)
      parts.push_back(secret_key(it.key()) ? it.key() + ": …" : it.key() + ": " + shown(it.value()));
  }
  if (m.api_keys && !m.api_keys->empty()) {
    std::string names;
    for (const auto& [name, key] : *m.api_keys) names += (names.empty() ? "" : ", ") + name;
    parts.push_back("API keys: " + names);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n") + p;
  return out;
}

void apply_remote_settings(const std::shared_ptr<CloudLink>& link, settings::CloudSettings message) {
  if (!read_settings(*link).phone_confirm) {
    // The ordinary keys apply at once; paths, keys, the sandbox, the local API and the autonomy
    // level still wait for the yes at the PC.
    apply_now(*link, message, false);
    auto held = sensitive_part(message);
    if (!held) return;
    message = std::move(*held);
  }
  // The question may take its time: the session goes on reading meanwhile, and messages keep
  // their order in the queue.
  bool start = false;
  {
    std::lock_guard lock(link->settings_queue_lock);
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
  bool expected = false;
  if (!link.was_unreachable.compare_exchange_strong(expected, true)) return;
  if (link.services.set_hold) link.services.set_hold(true);
  util::logf("CLOUD", "Aufgabe angehalten ({}): wartet, wer weitermacht", reason);
  if (link.services.pause_live_sync) {
    if (auto paused = link.services.pause_live_sync(); !paused) util::logf("SYNC", "Mutagen: {}", paused.error());
  }
}

}  // namespace velk::cloud_link

#include "commands/chats_commands.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "activity/log.hpp"
#include "activity/summary.hpp"
#include "chats/search.hpp"
#include "chats/store.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/mesh_wiring.hpp"
#include "json/json.hpp"
#include "llm_client/task_scope.hpp"
#include "platform/known_folders.hpp"
#include "projects/store.hpp"
#include "router/router.hpp"
#include "util/tasks.hpp"

namespace velk::commands {
namespace {

core::Value entry_value(const activity::Entry& e) { return json::to_value(e); }

// The entries of the log's list of what the user has still to read, newest first; those the log no
// longer holds are left out.
core::Value unread_entries(const activity::Log& log) {
  core::Value out = core::Value::array();
  const auto ids = log.read_unread();
  if (ids.empty()) return out;
  for (const auto& e : log.since(std::numeric_limits<std::int64_t>::min()))
    if (std::find(ids.begin(), ids.end(), e.id) != ids.end()) out.push_back(entry_value(e));
  return out;
}

// The summary holds the titles of its entries, so it keeps to a private project's routes when one
// of them may come from such a project: its chat belongs to one, or its chat is no longer stored
// while some project is private.
bool touches_private_project(const std::vector<activity::Entry>& entries, chats::ChatStore& store) {
  if (std::none_of(entries.begin(), entries.end(), [](const activity::Entry& e) { return !e.chat.empty(); })) return false;
  std::map<std::string, bool> private_projects;
  for (const auto& p : projects::store().copy().projects) private_projects[p.id] = p.is_private;
  bool any_private = false;
  for (const auto& [id, is_private] : private_projects) any_private = any_private || is_private;
  if (!any_private) return false;
  std::map<std::string, std::string> chat_project;
  for (const auto& chat : store.list()) {
    const std::string id = chat.value("id", "");
    const auto project = chat.find("project");
    chat_project[id] = project != chat.end() && project->is_string() ? project->get<std::string>() : "default";
  }
  for (const auto& e : entries) {
    if (e.chat.empty()) continue;
    const auto chat = chat_project.find(e.chat);
    if (chat == chat_project.end()) return true;
    const auto project = private_projects.find(chat->second);
    if (project != private_projects.end() && project->second) return true;
  }
  return false;
}

// One routed completion with the summary's options, under the private mark when it has one.
activity::Completer routed_summary(llm_client::ModelClient client) {
  return [client](const activity::SummaryRequest& r) -> std::expected<std::string, std::string> {
    llm_client::TaskValues values = llm_client::task_values();
    values.on_delta = {};
    values.tools = {};
    values.private_task = values.private_task || r.private_task;
    llm_client::TaskScope scope(std::move(values));
    router::RouteDecision decision = router::route_prompt(client, std::nullopt);
    llm_client::ChatCompletionRequest request;
    request.messages = {{"system", r.system, std::nullopt, 0, 0}, {"user", r.user, std::nullopt, 0, 0}};
    request.temperature = static_cast<float>(r.temperature);
    request.max_tokens = r.max_tokens;
    auto done = router::complete(client, request, decision);
    if (!done) return std::unexpected(done.error().message.empty() ? done.error().code : done.error().message);
    return done->text;
  };
}

}  // namespace

void start_first_listings() {
  util::spawn_task("first listings", [](std::stop_token stop) {
    chats::store().read_ahead();
    if (stop.stop_requested()) return;
    // Nothing is newer than the end of time: the log's index is made, no entry read.
    (void)activity::default_log().since(std::numeric_limits<std::int64_t>::max());
  });
}

void register_chats_commands(core::Dispatcher& d, ChatsCommandEnv env) {
  auto store = [env]() -> chats::ChatStore& { return env.store != nullptr ? *env.store : chats::store(); };
  auto log = [env]() -> activity::Log& { return env.log != nullptr ? *env.log : activity::default_log(); };

  d.register_handler("list_chats", [store](const core::Args&, core::CommandContext&) -> core::Answer {
    // The chat files' own bytes, joined: at thousands of chats, building each chat to write it
    // again cost seconds and a hundred megabytes. The store keeps the list while its folder is
    // unchanged, and the bridge sends it from that buffer.
    return core::shared_text_result(store().list_text());
  });

  d.register_handler("save_chat", [store](const core::Args& args, core::CommandContext&) -> core::Answer {
    // The chat's text as the window sent it: checked and written without being built.
    auto chat = args.text("chat");
    if (!chat) return std::unexpected(chat.error());
    if (auto saved = store().save_text(*chat); !saved) return std::unexpected(saved.error());
    return core::Value();
  });

  // A deleted chat's mesh chats end in the background: their reservations go back to the cloud.
  d.register_handler("delete_chat", [store](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    if (auto removed = store().remove(*id); !removed) return std::unexpected(removed.error());
    core::end_mesh_conversation(ctx.state.mesh, *id);
    return core::Value();
  });

  d.register_handler("search_chats", [store](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto project = args.get<std::string>("project");
    if (!project) return std::unexpected(project.error());
    auto query = args.get<std::string>("query");
    if (!query) return std::unexpected(query.error());
    core::Value out = core::Value::array();
    for (const auto& hit : chats::search(store().folder(), *project, *query, chats::kWindowSearchLimit)) {
      core::Value h;
      h["id"] = hit.id;
      h["title"] = hit.title;
      h["updated"] = hit.updated;
      h["snippet"] = hit.snippet;
      out.push_back(std::move(h));
    }
    return out;
  });

  // The window reads the log when the user may be back; the computer's idle time beside it tells
  // whether they were away while the window showed.
  auto idle_ms = env.idle_ms ? env.idle_ms : std::function<std::optional<std::uint64_t>()>(platform::user_idle_ms);
  d.register_handler("activity_since", [log, idle_ms](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto since = args.get<std::int64_t>("since");
    if (!since) return std::unexpected(since.error());
    activity::Log& l = log();
    std::int64_t seen = l.read_seen();
    core::Value entries = core::Value::array();
    for (const auto& e : l.since(std::max(*since, seen))) entries.push_back(entry_value(e));
    core::Value out;
    out["entries"] = std::move(entries);
    out["seen"] = seen;
    out["unread"] = unread_entries(l);
    const auto idle = idle_ms();
    out["idle_ms"] = idle ? core::Value(*idle) : core::Value();
    return out;
  });

  // The Tasks page: the newest entries whether the user has seen them or not, with the seen time
  // beside them so the page can tell which are new.
  d.register_handler("list_activity", [log](const core::Args&, core::CommandContext&) -> core::Answer {
    activity::Log& l = log();
    core::Value entries = core::Value::array();
    for (const auto& e : l.since(std::numeric_limits<std::int64_t>::min())) entries.push_back(entry_value(e));
    core::Value out;
    out["entries"] = std::move(entries);
    out["seen"] = l.read_seen();
    core::Value unread = core::Value::array();
    for (const auto& id : l.read_unread()) unread.push_back(id);
    out["unread"] = std::move(unread);
    return out;
  });

  d.register_handler("activity_seen", [log](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto at = args.get<std::int64_t>("at");
    if (!at) return std::unexpected(at.error());
    // The list of what is still to be read goes first: the seen time may pass those entries only
    // once they are kept there.
    auto unread = args.get<std::optional<std::vector<std::string>>>("unread");
    if (!unread) return std::unexpected(unread.error());
    if (*unread) {
      for (const auto& id : **unread)
        if (!chats::valid_chat_id(id))
          return std::unexpected("invalid args `unread` for command `activity_seen`: not an entry id: " + id);
      log().write_unread(**unread);
    }
    log().write_seen(*at);
    return core::Value();
  });

  d.register_handler("activity_summary", [env, store](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto raw = args.get<nlohmann::json>("entries");
    if (!raw) return std::unexpected(raw.error());
    auto entries = json::from_value<std::vector<activity::Entry>>(*raw, json::ArrayForm::allowed);
    if (!entries) {
      return std::unexpected("invalid args `entries` for command `" + std::string(ctx.command) + "`: " + entries.error());
    }
    const bool private_task = entries->size() >= activity::kSummaryMinEntries && touches_private_project(*entries, store());
    const activity::Completer complete = env.summary ? env.summary : routed_summary(ctx.state.llm.client);
    auto text = activity::summarize(*entries, i18n::current_language(), complete, private_task);
    if (!text) return core::Value();
    return core::Value(*text);
  });
}

}  // namespace velk::commands

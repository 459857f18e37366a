#include "commands/chats_commands.hpp"

#include <vector>

#include "activity/log.hpp"
#include "activity/summary.hpp"
#include "chats/search.hpp"
#include "chats/store.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/mesh_wiring.hpp"
#include "json/json.hpp"

namespace velk::commands {
namespace {

core::Value entry_value(const activity::Entry& e) { return json::to_value(e); }

}  // namespace

void register_chats_commands(core::Dispatcher& d, ChatsCommandEnv env) {
  auto store = [env]() -> chats::ChatStore& { return env.store != nullptr ? *env.store : chats::store(); };
  auto log = [env]() -> activity::Log& { return env.log != nullptr ? *env.log : activity::default_log(); };

  d.register_handler("list_chats", [store](const core::Args&, core::CommandContext&) -> core::Answer {
    core::Value out = core::Value::array();
    for (const auto& chat : store().list()) out.push_back(json::to_ordered(chat));
    return out;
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

  d.register_handler("activity_since", [log](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto since = args.get<std::int64_t>("since");
    if (!since) return std::unexpected(since.error());
    activity::Log& l = log();
    std::int64_t seen = l.read_seen();
    core::Value entries = core::Value::array();
    for (const auto& e : l.since(std::max(*since, seen))) entries.push_back(entry_value(e));
    core::Value out;
    out["entries"] = std::move(entries);
    out["seen"] = seen;
    return out;
  });

  d.register_handler("activity_seen", [log](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto at = args.get<std::int64_t>("at");
    if (!at) return std::unexpected(at.error());
    log().write_seen(*at);
    return core::Value();
  });

  d.register_handler("activity_summary", [](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto raw = args.get<nlohmann::json>("entries");
    if (!raw) return std::unexpected(raw.error());
    auto entries = json::from_value<std::vector<activity::Entry>>(*raw, json::ArrayForm::allowed);
    if (!entries) {
      return std::unexpected("invalid args `entries` for command `" + std::string(ctx.command) + "`: " + entries.error());
    }
    auto text = activity::summarize(*entries, i18n::current_language(), activity::summary_completer());
    if (!text) return core::Value();
    return core::Value(*text);
  });
}

}  // namespace velk::commands

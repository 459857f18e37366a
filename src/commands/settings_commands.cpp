// The window reads and changes the settings through these bodies. Every answer that carries the
// record carries it masked: a stored secret never reaches the window, and a record sent back with
// its masks keeps the stored secrets.
#include "commands/settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"
#include "core/host_paths.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "settings/hooks.hpp"
#include "settings/profile.hpp"
#include "settings/settings.hpp"
#include "settings/style_check.hpp"
#include "settings/styles.hpp"
#include "settings/text_util.hpp"
#include "vault/settings_changes.hpp"
#include "vault/vault.hpp"
#include "util/log.hpp"
#include "util/workspace.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

// Short names for the two public functions below, used by the handlers in this file.
Value masked(const settings::AppSettings& s) { return masked_settings_value(s); }
Answer answer(const std::expected<settings::AppSettings, std::string>& stored) { return settings_answer(stored); }

// Read at each call and not stored, so a change of language takes effect with the next style
// command.
std::string lang() { return std::string(i18n::code(i18n::current_language())); }

}  // namespace

// The masked record with its keys in declaration order.
Value masked_settings_value(const settings::AppSettings& s) {
  // The masking comes before the text is made, on a result of its own; `s` is const and keeps its
  // secrets.
  return Value::parse(settings::settings_to_json(vault::masked_settings(s)));
}

Answer settings_answer(const std::expected<settings::AppSettings, std::string>& stored) {
  if (!stored) return std::unexpected(stored.error());
  return masked_settings_value(*stored);
}

void register_settings_commands(core::Dispatcher& d) {
  d.register_handler("get_settings", [](const Args&, CommandContext& ctx) -> Answer {
    return masked(vault::read_settings(ctx.state.vault));
  });

  // The JSON goes to the vault as it came, because the vault has to see which keys were sent: a
  // partial record changes only the keys it names. No `settings-changed` event is sent from here,
  // and the caller learns the new state from the answer.
  d.register_handler("save_settings", [](const Args& args, CommandContext& ctx) -> Answer {
    auto value = args.get<nlohmann::json>("newSettings");
    if (!value) return std::unexpected(value.error());
    auto stored = vault::save_whole_settings(ctx.state.vault, *value);
    // Only a record that was really stored refreshes the catalogue. After a failure `answer`
    // passes on the error text.
    if (stored) settings::refresh_free_catalogue();
    return answer(stored);
  });

  // Changes the named settings only. A failure returns before the event and the refresh, so
  // listeners hear of stored changes alone.
  d.register_handler("set_settings", [](const Args& args, CommandContext& ctx) -> Answer {
    auto patch = args.get<nlohmann::json>("patch");
    if (!patch) return std::unexpected(patch.error());
    auto result = vault::patch_settings(ctx.state.vault, *patch);
    if (!result) return std::unexpected(result.error());
    // The event carries no data; a listener has to read the settings again to learn what changed.
    events::emit("settings-changed", nullptr);
    // Unlike `save_settings`, which refreshes after each successful save, a patch does so only
    // when the vault reports `had_api_keys`.
    if (result->had_api_keys) settings::refresh_free_catalogue();
    return masked(result->stored);
  });

  // Model and effort are both required and go to the vault in one call, so an unknown effort
  // leaves the stored model unchanged as well.
  d.register_handler("set_chat_choice", [](const Args& args, CommandContext& ctx) -> Answer {
    auto model = args.get<std::string>("model");
    if (!model) return std::unexpected(model.error());
    auto effort = args.get<std::string>("effort");
    if (!effort) return std::unexpected(effort.error());
    return answer(vault::set_chat_choice(ctx.state.vault, *model, *effort));
  });

  d.register_handler("set_language", [](const Args& args, CommandContext& ctx) -> Answer {
    auto language = args.get<std::string>("language");
    if (!language) return std::unexpected(language.error());
    // The vault may store another form than the one sent, for example `de` for `DE-at`, so the
    // window should take the value from the answer.
    return answer(vault::set_language(ctx.state.vault, *language));
  });

  d.register_handler("set_ui_theme", [](const Args& args, CommandContext& ctx) -> Answer {
    auto theme = args.get<std::string>("theme");
    if (!theme) return std::unexpected(theme.error());
    return answer(vault::set_ui_theme(ctx.state.vault, *theme));
  });

  d.register_handler("set_sandbox_tools", [](const Args& args, CommandContext& ctx) -> Answer {
    auto tools = args.get<std::vector<std::string>>("tools");
    if (!tools) return std::unexpected(tools.error());
    // An empty list is a valid choice and is passed on like any other.
    return answer(vault::set_sandbox_tools(ctx.state.vault, std::move(*tools)));
  });

  d.register_handler("set_workspace_path", [](const Args& args, CommandContext& ctx) -> Answer {
    auto path = args.get<std::string>("path");
    if (!path) return std::unexpected(path.error());
    // Stays empty for a blank path and for the default folder. Only another folder that passed the
    // check fills it.
    std::string value;
    if (!settings::text::trim(*path).empty()) {
      // The check gets the trimmed path, and what is stored is the folder it returns, not the text
      // that was sent.
      auto folder = core::check_workspace_folder(settings::text::trim(*path));
      if (!folder) return std::unexpected(folder.error());
      // The default folder is stored as "", so it follows the home folder.
      if (!core::same_path(folder->string(), util::default_workspace_folder().string()))
        value = folder->string();
    }
    auto stored = vault::set_workspace_path(ctx.state.vault, std::move(value));
    // The new folder is in force now: it gets its README.
    if (stored) {
      // `init_workspace_folder` takes no path, so it must run after the new one is stored. Its
      // failure is only logged: the setting is already saved, and the command still answers with
      // the stored record.
      if (auto prepared = core::init_workspace_folder(); !prepared) util::log("SETTINGS", prepared.error());
    }
    return answer(stored);
  });

  d.register_handler("get_profile", [](const Args&, CommandContext&) -> Answer {
    return profile::read_profile(profile::profile_path());
  });

  d.register_handler("save_profile", [](const Args& args, CommandContext&) -> Answer {
    auto text = args.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    if (auto saved = profile::save_profile(profile::profile_path(), *text); !saved)
      return std::unexpected(saved.error());
    return Value();
  });

  d.register_handler("list_styles", [](const Args&, CommandContext&) -> Answer {
    Value out = Value::array();
    // The language is passed along because the names of the built-in styles depend on it.
    for (const auto& style : styles::list_styles(styles::styles_folder(), lang()))
      out.push_back(styles::to_json(style));
    return out;
  });

  d.register_handler("save_style", [](const Args& args, CommandContext&) -> Answer {
    auto id = args.get<std::string>("id");
    auto name = args.get<std::string>("name");
    auto description = args.get<std::string>("description");
    auto body = args.get<std::string>("body");
    // The loop uses pointers, so the four results are not copied. With several bad arguments the
    // first in this order is reported: id, name, description, body.
    for (const auto* arg : {&id, &name, &description, &body})
      if (!*arg) return std::unexpected(arg->error());
    // An empty id asks for a new style, whose id is made from the name. The answer is the style as
    // saved, so the window learns that id from it.
    auto saved = styles::save_style(styles::styles_folder(), *id, *name, *description, *body, lang());
    if (!saved) return std::unexpected(saved.error());
    return styles::to_json(*saved);
  });

  d.register_handler("delete_style", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    // The file goes first. If it cannot be deleted, as with a built-in style, the command ends
    // here and the style in use is not touched.
    if (auto removed = styles::delete_style_file(styles::styles_folder(), *id); !removed)
      return std::unexpected(removed.error());
    // A deleted style must not remain the chosen one, so the vault gets its id and puts the
    // setting back to `normal` if it was in use.
    if (auto reset = vault::reset_answer_style(ctx.state.vault, *id); !reset)
      return std::unexpected(reset.error());
    return Value();
  });
}

}  // namespace velk::commands

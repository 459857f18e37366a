// Bodies of the short commands that live in the core itself.
#include <string>

#include <cstdlib>
#include <thread>

#include "core/damage_notices.hpp"
#include "core/dispatcher.hpp"
#include "core/host_paths.hpp"
#include "memory/vault.hpp"
#include "platform/spawn.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "links/links.hpp"
#include "ollama/setup.hpp"
#include "platform/opener.hpp"
#include "util/app_info.hpp"
#include "util/language.hpp"
#include "util/paths.hpp"
#include "util/workspace.hpp"

namespace velk::core {

// The handlers capture nothing: what they need of the program's state comes through the
// CommandContext of the call. Commands without a result answer null, and a failure answers a text.
void register_builtin_commands(Dispatcher& d) {
  register_notice_commands(d);

  d.register_handler("get_app_info", [](const Args&, CommandContext&) -> Answer {
    return json::to_value(util::app_info());
  });

  // The two codes are asked for separately, as the language in use can differ from the system's.
  d.register_handler("get_language_info", [](const Args&, CommandContext&) -> Answer {
    Value out = Value::object();
    out["system"] = std::string(i18n::code(i18n::system_language()));
    out["resolved"] = std::string(i18n::code(i18n::current_language()));
    return out;
  });

  // The default folder whatever the user chose; neither created nor compared with the setting.
  d.register_handler("get_default_workspace_path", [](const Args&, CommandContext&) -> Answer {
    return util::default_workspace_folder().string();
  });

  // Answers the same path that open_host_workspace opens; the two should stay in step.
  d.register_handler("get_host_workspace_path", [](const Args&, CommandContext&) -> Answer {
    return util::default_workspace_path().string();
  });

  d.register_handler("take_links", [](const Args&, CommandContext&) -> Answer {
    Value out = Value::array();
    // With no links waiting the answer is an empty array, not null.
    for (auto& link : links::take_links()) out.push_back(std::move(link));
    return out;
  });

  d.register_handler("open_logs_folder", [](const Args&, CommandContext& ctx) -> Answer {
    auto opened = platform::open_external(util::logs_dir().string(), ctx.state.opener);
    if (!opened) return std::unexpected(opened.error());
    return Value();
  });

  d.register_handler("open_host_workspace", [](const Args&, CommandContext& ctx) -> Answer {
    auto opened = platform::open_external(util::default_workspace_path().string(), ctx.state.opener);
    if (!opened) return std::unexpected(opened.error());
    return Value();
  });

  d.register_handler("get_update_status", [](const Args&, CommandContext& ctx) -> Answer {
    return to_json(ctx.state.updates.status());
  });

  // Just sets a flag on the agent's state and answers at once; the code that waits has to look at
  // it.
  d.register_handler("skip_announced_step", [](const Args&, CommandContext& ctx) -> Answer {
    ctx.state.agent.state().skip_wait.store(true);
    return Value();
  });

  // Only a request: the running setup notices it at its next test point.
  d.register_handler("cancel_local_setup", [](const Args&, CommandContext& ctx) -> Answer {
    ollama::request_cancel(ctx.state.local_models.models);
    return Value();
  });

  // The default record passes through masked_settings before it is turned into text. Value::parse
  // then makes that text JSON again, with its member order kept, so the window gets an object and
  // not a string.
  d.register_handler("default_settings", [](const Args&, CommandContext&) -> Answer {
    return Value::parse(settings::settings_to_json(vault::masked_settings(settings::default_record())));
  });

  d.register_handler("init_workspace", [](const Args&, CommandContext&) -> Answer {
    auto info = init_workspace_folder();
    if (!info) return std::unexpected(info.error());
    return json::to_value(*info);
  });

  d.register_handler("get_memory_default_path", [](const Args&, CommandContext&) -> Answer {
    return memory::default_vault_path().string();
  });

  // The order matters: the program asks to exit only after the uninstaller has started. If it is
  // not found or fails to start, the command returns a translated message and the program keeps
  // running.
  d.register_handler("launch_uninstaller", [](const Args&, CommandContext& ctx) -> Answer {
    auto program = util::uninstaller_path();
    if (!program) return std::unexpected(i18n::message("uninstaller_only_installed"));
    auto started = platform::run_helper({program->string()}, std::chrono::milliseconds(0));
    if (!started) return std::unexpected(i18n::message("uninstaller_failed", {started.error()}));
    util::log("", "Deinstaller gestartet: " + program->string());
    // request_exit may be unset, and calling an empty function would throw.
    if (ctx.state.request_exit) {
      ctx.state.request_exit();
    } else {
      // Exits from a thread of its own, so std::exit does not run inside the handler, which can go
      // on to return. The thread is detached because nobody is left to join it.
      std::thread([] { std::exit(0); }).detach();
    }
    return Value();
  });

  // This desktop has no system dictation shortcut to send, so the command answers the bare code
  // the window knows for "cannot dictate here".
  d.register_handler("start_dictation", [](const Args&, CommandContext&) -> Answer {
    return std::unexpected(std::string("dictation_unsupported"));
  });
}

}  // namespace velk::core

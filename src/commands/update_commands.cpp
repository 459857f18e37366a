/*
 * Binds three command names to the updater and the settings store. Checking and installing share
 * the update state held in the context, build a fresh environment for each call and pass on the
 * context's stop token. Skipping touches nothing but the stored settings.
 */
#include "commands/update_commands.hpp"

#include "commands/settings_commands.hpp"
#include "core/update_wiring.hpp"
#include "settings/text_util.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "vault/vault.hpp"

namespace velk::commands {

using core::Answer;
using core::Args;
using core::CommandContext;

void register_update_commands(core::Dispatcher& d) {
  d.register_handler("check_for_update", [](const Args&, CommandContext& ctx) -> Answer {
    return core::to_json(updater::check_update(ctx.state.updates, core::update_environment(ctx.state), ctx.stop));
  });

  d.register_handler("install_update", [](const Args&, CommandContext& ctx) -> Answer {
    auto installed = updater::install_update(ctx.state.updates, core::update_environment(ctx.state), ctx.stop);
    // A failed install hands its error on unchanged; success answers with an empty value.
    if (!installed) return std::unexpected(installed.error());
    return core::Value();
  });

  // Only the window reads the skipped version: a check still reports it, and the user may still
  // install it from the update dialog.
  d.register_handler("skip_update", [](const Args& args, CommandContext& ctx) -> Answer {
    auto version = args.get<std::string>("version");
    if (!version) return std::unexpected(version.error());
    // The whole record is read, one field changed and the whole record written back, so the other
    // settings keep the values just read.
    settings::AppSettings s = vault::read_settings(ctx.state.vault);
    s.update_skip_version = std::string(settings::text::trim(*version));
    return settings_answer(vault::write_settings(ctx.state.vault, s));
  });
}

}  // namespace velk::commands

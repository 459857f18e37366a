// Bodies of the commands that work on the application state as a whole.
#include "core/apply_settings.hpp"
#include "core/dispatcher.hpp"
#include "core/state_commands.hpp"
#include "settings/settings.hpp"
#include "vault/vault.hpp"

namespace velk::core {

void register_state_commands(Dispatcher& d) {
  // Ends the first-start guide: only `onboarding_completed` changes; the answer is the record as
  // stored, secrets masked, like get_settings.
  d.register_handler("complete_onboarding", [](const Args&, CommandContext& ctx) -> Answer {
    settings::AppSettings copy = vault::read_settings(ctx.state.vault);
    copy.onboarding_completed = true;
    auto saved = vault::write_settings(ctx.state.vault, std::move(copy));
    if (!saved) return std::unexpected(saved.error());
    apply_settings(ctx.state, *saved);
    return Value::parse(settings::settings_to_json(vault::masked_settings(*saved)));
  });
}

}  // namespace velk::core

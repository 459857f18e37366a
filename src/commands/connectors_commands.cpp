/*
 * Runs a connector test for one kind and answers with the resulting sentence. The stored
 * connectors and any supplied by the caller go to the test side by side, and nothing is written
 * back to the settings.
 */
#include "commands/connectors_commands.hpp"

#include <nlohmann/json.hpp>

#include "connectors/connector_test.hpp"
#include "connectors/record.hpp"
#include "core/dispatcher.hpp"
#include "vault/vault.hpp"

namespace velk::commands {

void register_connectors_commands(core::Dispatcher& d) {
  d.register_handler("connector_test", [](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto kind = args.get<std::string>("kind");
    if (!kind) return std::unexpected(kind.error());
    // Stays empty when the caller sends no "connectors", which the test can tell from a record
    // that was sent. A record that does not convert ends the command before the settings are read.
    std::optional<settings::Connectors> given;
    if (args.has("connectors")) {
      auto value = args.get<nlohmann::json>("connectors");
      if (!value) return std::unexpected(value.error());
      auto record = connectors::connectors_from_value(*value);
      if (!record) return std::unexpected(record.error());
      given = std::move(*record);
    }
    // The settings lock is held only for the copy, never during the network work.
    const settings::Connectors stored = vault::read_settings(ctx.state.vault).connectors;
    connectors::ConnectorTestOptions options;
    // Both option sets get the command's stop signal, so a cancel reaches the mail and the
    // calendar test alike.
    options.imap.stop = ctx.stop;
    options.calendar.stop = ctx.stop;
    auto sentence = connectors::connector_test(stored, given, *kind, options);
    if (!sentence) return std::unexpected(sentence.error());
    return core::Value(*sentence);
  });
}

}  // namespace velk::commands

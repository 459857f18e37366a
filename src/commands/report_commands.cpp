/*
 * Handles the window's commands for error reports, problem reports, system settings and the
 * third-party notices. Preview and send build their report through the same gather function, each
 * time anew, so a sent report shows the state at sending rather than at the preview. Sending then
 * needs a cloud login, and a step that fails returns its text as the command's error.
 */
#include "commands/report_commands.hpp"

#include <nlohmann/json.hpp>

#include "cloud_link/link.hpp"
#include "commands/sandbox_commands.hpp"
#include "core/dispatcher.hpp"
#include "core/report_wiring.hpp"
#include "platform/opener.hpp"
#include "platform/system_settings.hpp"
#include "reports/crash_report.hpp"
#include "reports/problem_report.hpp"
#include "util/paths.hpp"
#include "util/workspace.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

// Brings the sources together for the preview and for sending. The log is handed over as a path,
// and the cloud session's secrets go in beside the stored settings, so that both kinds are known
// when the report is made.
reports::ProblemReport gather(core::AppState& state, std::string_view text) {
  reports::ProblemSources sources;
  sources.settings = core::stored_settings_json(state.vault);
  sources.diagnosis = gather_report(state, false);
  sources.log_file = util::logs_dir() / "velk.log";
  sources.more_secrets = core::session_secrets(state.cloud);
  return reports::gather_problem_report(sources, text);
}

}  // namespace

void register_report_commands(core::Dispatcher& d) {
  d.register_handler("report_error", [](const Args& args, CommandContext&) -> Answer {
    auto message = args.get<std::string>("message");
    if (!message) return std::unexpected(message.error());
    auto stack = args.get<std::string>("stack");
    if (!stack) return std::unexpected(stack.error());
    // Reached only when both arguments were read, so a call without a stack writes no report.
    reports::process_reporter().write_error_report("error", std::move(*message), std::move(*stack));
    return Value();
  });

  d.register_handler("problem_report_preview", [](const Args& args, CommandContext& ctx) -> Answer {
    auto text = args.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    return reports::preview_json(gather(ctx.state, *text));
  });

  d.register_handler("problem_report_send", [](const Args& args, CommandContext& ctx) -> Answer {
    auto text = args.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    // Without the stored secrets the report cannot be cleaned of them: nothing leaves then.
    if (core::stored_settings_json(ctx.state.vault).is_discarded())
      return std::unexpected(std::string("The report was not sent: the settings could not be read to remove secrets from it."));
    const reports::ProblemReport report = gather(ctx.state, *text);
    const std::string language = vault::read_settings(ctx.state.vault).language;
    // No cloud session and a session without access both end as an empty result and the same
    // not-logged-in text. The test for null comes first, and a filled result implies a session, so
    // the request below can dereference it.
    auto access = ctx.state.cloud ? cloud_link::url_and_token(*ctx.state.cloud) : std::nullopt;
    if (!access) return std::unexpected(cloud_link::not_logged_in_text());
    // The detour through text gives a plain nlohmann::json, whichever JSON type cloud_body
    // returns.
    const nlohmann::json body = nlohmann::json::parse(reports::cloud_body(report, language).dump());
    auto reply = cloud_link::cloud_request(*ctx.state.cloud, "POST", access->base + "/api/app/report", access->token, body);
    // This covers only a request that got no reply. A reply goes on with its status and body to
    // read_cloud_answer, which yields the report's id or an error.
    if (!reply) return std::unexpected(cloud_link::unreachable_text(reply.error()));
    auto id = reports::read_cloud_answer(reply->status, reply->body);
    if (!id) return std::unexpected(id.error());
    return Value(*id);
  });

  d.register_handler("open_system_settings", [](const Args& args, CommandContext&) -> Answer {
    auto kind = args.get<std::string>("kind");
    if (!kind) return std::unexpected(kind.error());
    auto opened = platform::open_system_settings(*kind);
    if (!opened) return std::unexpected(opened.error());
    return Value();
  });

  d.register_handler("open_third_party_notices", [](const Args&, CommandContext& ctx) -> Answer {
    auto folder = util::program_folder();
    if (!folder) return std::unexpected(std::string("the program's folder is unknown"));
    const auto notices = *folder / "THIRD_PARTY_NOTICES.txt";
    std::error_code ec;
    // The form with an error code does not throw: a path that cannot be examined counts as not
    // found, and the answer names it.
    if (!std::filesystem::is_regular_file(notices, ec)) return std::unexpected("not found: " + notices.string());
    auto opened = platform::open_external(notices.string(), ctx.state.opener);
    if (!opened) return std::unexpected(opened.error());
    return Value();
  });
}

}  // namespace velk::commands

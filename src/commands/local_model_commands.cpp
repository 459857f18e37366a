/*
 * Registers the window's handlers for the local model on the dispatcher; failures travel back as
 * std::unexpected strings. Settings changes are written to the vault first and then applied to the
 * running state, so both hold the same record. Work that starts a server or pulls a model first
 * claims a ticket with begin_setup, which refuses a second setup while one is active. The
 * synchronous paths give the ticket back through finish_setup, while setup_local_model hands it to
 * a background task and answers before the pull is over.
 */
#include "commands/local_model_commands.hpp"

#include "commands/settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/apply_settings.hpp"
#include "core/dispatcher.hpp"
#include "core/local_model_tasks.hpp"
#include "events/events.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "ollama/hardware.hpp"
#include "ollama/server.hpp"
#include "ollama/status.hpp"
#include "ollama/texts.hpp"
#include "settings/settings.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

const ollama::LocalModels& local(CommandContext& ctx) { return ctx.state.local_models.models; }

void emit_llm(std::string_view kind) { events::emit("llm-event", nlohmann::json{{"kind", kind}}); }

// Stores the switch before touching the server, so the setting holds even when the server part
// fails. Switching off with a failed stop returns early: the vault already says off, but no
// "local" event goes out.
Answer set_local_enabled(CommandContext& ctx, bool enabled) {
  settings::AppSettings record = vault::read_settings(ctx.state.vault);
  record.local_enabled = enabled;
  auto stored = vault::write_settings(ctx.state.vault, std::move(record));
  if (!stored) return std::unexpected(stored.error());
  // Applies the record the write returned, since the one passed in was moved from. After a failed
  // write this line is not reached and the running state stays as it was.
  core::apply_settings(ctx.state, *stored);
  const auto& models = local(ctx);
  // Held back instead of returned at once, so that the status call and the event below still
  // happen after a failed start.
  std::optional<std::string> start_failure;
  if (enabled) {
    if (ollama::find_exe(models.options().places)) {
      // A running setup is left alone: it starts the server itself if it needs one.
      if (auto ticket = ollama::begin_setup(models, "")) {
        auto started = ollama::start_server(models);
        // Takes the result whether the start worked or not, because the claim has to end either
        // way; left open, it would block later setups.
        ollama::finish_setup(models, *ticket, started, ollama::text("ollama_running"));
        if (!started) start_failure = started.error();
      }
    }
    (void)ollama::status(models);
  } else if (auto stopped = ollama::stop_local(models); !stopped) {
    return std::unexpected(stopped.error());
  }
  emit_llm("local");
  // The switch stays on; a server that did not start is this command's failure.
  if (start_failure) return std::unexpected(*start_failure);
  return masked_settings_value(*stored);
}

// Deletes on the server first, so a refused deletion leaves the stored choice alone.
Answer delete_local_model(CommandContext& ctx, const std::string& model) {
  if (auto deleted = ollama::delete_model(local(ctx), model); !deleted) return std::unexpected(deleted.error());
  settings::AppSettings record = vault::read_settings(ctx.state.vault);
  // The comparison is looser than string equality: with "llama3:latest" stored, deleting "llama3"
  // clears the choice too.
  if (ollama::same_model(record.local_model, model)) return settings_answer(core::store_local_model(ctx.state, ""));
  return masked_settings_value(record);
}

Answer setup_local_model(CommandContext& ctx, const std::optional<std::string>& argument) {
  std::string model(helpers::trim(argument.value_or("")));
  // A missing, null or blank argument ends up here, since "   " trims to "". The recommendation
  // may then be empty as well.
  if (model.empty()) model = ollama::recommendations(local(ctx), false, ctx.stop).recommended;
  // Nothing to pull: a setup of "" would only fail later with a confusing server message.
  if (model.empty()) return std::unexpected(ollama::text("local_model_empty"));
  // Claimed before the task is spawned, so a second command is refused right away with an error
  // the window can show.
  auto ticket = ollama::begin_setup(local(ctx), model);
  if (!ticket) return std::unexpected(ticket.error());
  core::AppState* state = &ctx.state;
  // The task outlives this call, so it copies the ticket and model and keeps a plain pointer to
  // the state, which must live until the task ends. ctx itself is not captured.
  util::spawn_task("local-setup", [state, ticket = *ticket, model](std::stop_token stop) {
    core::local_model_setup_task(*state, ticket, model, stop);
  });
  return Value(model);
}

// Waits for the server within the command, and unlike set_local_enabled treats a setup already
// under way as an error.
Answer start_ollama(CommandContext& ctx) {
  const auto& models = local(ctx);
  auto ticket = ollama::begin_setup(models, "");
  if (!ticket) return std::unexpected(ticket.error());
  auto ready = ollama::ensure_ready(models);
  ollama::finish_setup(models, *ticket, ready, ollama::text("ollama_running"));
  if (!ready) return std::unexpected(ready.error());
  return Value();
}

}  // namespace

void register_local_model_commands(core::Dispatcher& d) {
  d.register_handler("get_local_status", [](const Args&, CommandContext& ctx) -> Answer {
    return ollama::to_json(ollama::status(local(ctx)));
  });
  d.register_handler("set_local_enabled", [](const Args& args, CommandContext& ctx) -> Answer {
    auto enabled = args.get<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    return set_local_enabled(ctx, *enabled);
  });
  d.register_handler("set_local_model", [](const Args& args, CommandContext& ctx) -> Answer {
    auto model = args.get<std::string>("model");
    if (!model) return std::unexpected(model.error());
    return settings_answer(core::store_local_model(ctx.state, *model));
  });
  d.register_handler("delete_local_model", [](const Args& args, CommandContext& ctx) -> Answer {
    auto model = args.get<std::string>("model");
    if (!model) return std::unexpected(model.error());
    return delete_local_model(ctx, *model);
  });
  d.register_handler("setup_local_model", [](const Args& args, CommandContext& ctx) -> Answer {
    // Two layers: the outer result carries an argument error, the inner optional is empty when no
    // model was named.
    auto model = args.get<std::optional<std::string>>("model");
    if (!model) return std::unexpected(model.error());
    return setup_local_model(ctx, *model);
  });
  d.register_handler("start_ollama", [](const Args&, CommandContext& ctx) -> Answer { return start_ollama(ctx); });
  d.register_handler("get_hardware_info", [](const Args& args, CommandContext& ctx) -> Answer {
    auto refresh = args.get<std::optional<bool>>("refresh");
    if (!refresh) return std::unexpected(refresh.error());
    return json::to_value(ollama::hardware(local(ctx), refresh->value_or(false)));
  });
  d.register_handler("get_local_recommendations", [](const Args& args, CommandContext& ctx) -> Answer {
    auto refresh = args.get<std::optional<bool>>("refresh");
    if (!refresh) return std::unexpected(refresh.error());
    return json::to_value(ollama::recommendations(local(ctx), refresh->value_or(false), ctx.stop));
  });
}

}  // namespace velk::commands

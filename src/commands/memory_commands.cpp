/*
 * Registers the window's commands for the agent's memory notes and for the upkeep that reworks
 * them. The note commands take a handle from the agent and pass it to the memory functions. Upkeep
 * runs as a background task on the vault folder that was current when it was requested, while its
 * status and undo are answered directly. After an upkeep or an undo the notes are listed again
 * through a handle, since the files may have changed.
 */
#include "commands/memory_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"
#include "llm_client/task_scope.hpp"
#include "maintenance/client_model.hpp"
#include "maintenance/run.hpp"
#include "maintenance/texts.hpp"
#include "memory/notes.hpp"
#include "memory/overview.hpp"
#include "memory/vault.hpp"
#include "platform/opener.hpp"
#include "projects/store.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

// Turns a result without a value into an answer: success becomes null, an error keeps its text.
Answer done(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return Value();
}

// Whether the vault belongs to a private project: a private project's notes keep to the routes a
// private project may use. A vault that no project names follows the active project.
bool private_vault(core::AppState& state, const std::filesystem::path& vault) {
  const std::filesystem::path root = memory::base_vault_folder(vault::read_settings(state.vault).memory_vault_path);
  // Both sides are normalised before comparing, so "a/./b" equals "a/b". This works on the text of
  // the path and does not look at the disk.
  const std::filesystem::path wanted = vault.lexically_normal();
  projects::ProjectStore& store = projects::store();
  bool named = false;
  for (const auto& project : store.copy().projects) {
    // Compares the folder the project resolves to, which takes its id, its own path and the base
    // folder into account.
    if (memory::project_vault_folder(project.id, project.vault_path, root).lexically_normal() != wanted) continue;
    // One private project is enough. If a public and a private project share the folder, the
    // answer is true in either order, because a public match only sets the flag and the search
    // goes on.
    if (project.is_private) return true;
    named = true;
  }
  // Reached when no private project matched: a folder named by a public project is not private,
  // whatever project is active.
  return !named && store.active().is_private;
}

}  // namespace

// Pairs the shared upkeep state with a model built on the current LLM client, so callers start a
// run with the same wiring.
maintenance::RunContext upkeep_context(core::AppState& state) {
  maintenance::RunContext context;
  context.upkeep = state.upkeep;
  context.model = maintenance::upkeep_model(state.llm.client);
  return context;
}

void register_memory_commands(core::Dispatcher& d) {
  d.register_handler("get_memory_overview", [](const Args&, CommandContext& ctx) -> Answer {
    memory::Memory handle = ctx.state.agent.memory();
    return memory::memory_overview(handle);
  });

  d.register_handler("search_memory_notes", [](const Args& args, CommandContext& ctx) -> Answer {
    auto query = args.get<std::string>("query");
    if (!query) return std::unexpected(query.error());
    memory::Memory handle = ctx.state.agent.memory();
    // Runs before the ranking on the same handle, as it does after an upkeep or an undo.
    memory::list_notes(handle);
    Value out = Value::array();
    for (const auto& n : memory::rank_notes(handle, *query, {"kern", "handgriff", "lektion", "aufgabe", "notiz"}, 50))
      out.push_back(memory::note_json(n));
    return out;
  });

  d.register_handler("read_memory_note", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto text = memory::read_memory_note(ctx.state.agent.memory(), *id);
    if (!text) return std::unexpected(text.error());
    return Value(*text);
  });

  d.register_handler("write_memory_note", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto content = args.get<std::string>("content");
    if (!content) return std::unexpected(content.error());
    memory::Memory handle = ctx.state.agent.memory();
    return done(memory::write_memory_note(handle, *id, *content));
  });

  d.register_handler("delete_memory_note", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    memory::Memory handle = ctx.state.agent.memory();
    return done(memory::delete_memory_note(handle, *id));
  });

  d.register_handler("accept_memory_proposal", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    memory::Memory handle = ctx.state.agent.memory();
    return done(memory::accept_memory_proposal(handle, *id));
  });

  d.register_handler("reveal_memory_folder", [](const Args&, CommandContext& ctx) -> Answer {
    // Opens the folder of the current vault through the state's opener; no path is taken from the
    // window.
    auto opened = platform::open_external(ctx.state.agent.current_vault_dir().string(), ctx.state.opener);
    if (!opened) return std::unexpected(opened.error());
    return Value();
  });

  d.register_handler("get_memory_upkeep_status", [](const Args&, CommandContext& ctx) -> Answer {
    return maintenance::upkeep_status_to_json(
        maintenance::read_status(ctx.state.upkeep, ctx.state.agent.current_vault_dir()));
  });

  d.register_handler("run_memory_upkeep", [](const Args&, CommandContext& ctx) -> Answer {
    // Refuses while the agent is working, since both would use the same notes, and then while
    // another upkeep runs.
    if (ctx.state.agent.is_busy()) return std::unexpected(maintenance::upkeep_text("upkeep_agent_busy"));
    if (ctx.state.upkeep.get().running) return std::unexpected(maintenance::upkeep_text("upkeep_running"));
    // Read once and reused for the privacy check and the task, so switching projects later does
    // not move a run to another folder.
    std::filesystem::path vault = ctx.state.agent.current_vault_dir();
    maintenance::RunContext context = upkeep_context(ctx.state);
    memory::Memory handle = ctx.state.agent.memory();
    // The upkeep's model calls carry the private mark of the vault's project.
    llm_client::TaskValues values;
    values.private_task = private_vault(ctx.state, vault);
    // The scope closes when this handler returns, so the task has to be spawned while it is still
    // open.
    llm_client::TaskScope scope(std::move(values));
    // Captures copies because the handler returns first. The null answer therefore means started,
    // not finished; the result of the run is dropped here, and the window follows it through
    // get_memory_upkeep_status.
    util::spawn_task("memory-upkeep", [context, vault, handle](std::stop_token) mutable {
      (void)maintenance::run_upkeep(context, vault);
      memory::list_notes(handle);
    });
    return Value();
  });

  d.register_handler("undo_memory_upkeep", [](const Args&, CommandContext& ctx) -> Answer {
    std::filesystem::path vault = ctx.state.agent.current_vault_dir();
    // The busy state is passed along rather than checked here, so undo_upkeep decides what it
    // means and supplies the error text.
    auto status = maintenance::undo_upkeep(ctx.state.upkeep, vault, ctx.state.agent.is_busy());
    if (!status) return std::unexpected(status.error());
    memory::Memory handle = ctx.state.agent.memory();
    // Comes after the undo has succeeded, so the handle is brought in line with the restored
    // files.
    memory::list_notes(handle);
    return maintenance::upkeep_status_to_json(*status);
  });
}

}  // namespace velk::commands

#include "commands/projects_commands.hpp"

#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "projects/commands.hpp"

namespace velk::commands {
namespace {

using EnvFn = std::function<const projects::Env&()>;

core::Answer answer(projects::Answer a) {
  if (!a) return std::unexpected(a.error());
  return std::move(*a);
}

void install(core::Dispatcher& d, EnvFn env) {
  d.register_handler("list_projects", [env](const core::Args&, core::CommandContext&) -> core::Answer {
    return answer(projects::list_projects(env()));
  });

  d.register_handler("create_project", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto name = args.get<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto description = args.get<std::string>("description");
    if (!description) return std::unexpected(description.error());
    auto folder = args.get<std::optional<std::string>>("folder");
    if (!folder) return std::unexpected(folder.error());
    auto activate = args.get<bool>("activate");
    if (!activate) return std::unexpected(activate.error());
    std::optional<std::string_view> chosen;
    if (*folder) chosen = **folder;
    return answer(projects::create_project(env(), *name, *description, chosen, *activate));
  });

  d.register_handler("update_project", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto name = args.get<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto description = args.get<std::string>("description");
    if (!description) return std::unexpected(description.error());
    return answer(projects::update_project(env(), *id, *name, *description));
  });

  d.register_handler("switch_project", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return answer(projects::switch_project(env(), *id));
  });

  d.register_handler("set_project_model", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto model = args.get<std::string>("model");
    if (!model) return std::unexpected(model.error());
    auto effort = args.get<std::string>("effort");
    if (!effort) return std::unexpected(effort.error());
    auto is_private = args.get<std::optional<bool>>("private");
    if (!is_private) return std::unexpected(is_private.error());
    return answer(projects::set_project_model(env(), *id, *model, *effort, is_private->value_or(false)));
  });

  d.register_handler("delete_project", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto delete_files = args.get<bool>("deleteFiles");
    if (!delete_files) return std::unexpected(delete_files.error());
    return answer(projects::delete_project(env(), *id, *delete_files));
  });
}

}  // namespace

void register_projects_commands(core::Dispatcher& d) {
  install(d, []() -> const projects::Env& { return projects::default_env(); });
}

void register_projects_commands(core::Dispatcher& d, std::shared_ptr<const projects::Env> env) {
  install(d, [env]() -> const projects::Env& { return *env; });
}

}  // namespace velk::commands

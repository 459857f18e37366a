/*
 * Connects the project commands of the window to the functions in projects::. Each handler reads
 * its arguments into a small struct, fetches the environment, calls one function and converts the
 * result. The two public overloads share install and differ only in where the environment comes
 * from.
 */
#include "commands/projects_commands.hpp"

#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "projects/commands.hpp"

namespace velk::commands {
namespace {

using EnvFn = std::function<const projects::Env&()>;

// The arguments of the project commands, as the window sends them.
struct CreateArgs {
  // The initial value of activate does not make it optional: a request without it is refused. Only
  // folder, a std::optional, may be null or left out.
  std::string name, description;
  std::optional<std::string> folder;
  bool activate = false;
};
template <class V>
void fields(V& v, CreateArgs& a) {
  v("name", a.name);
  v("description", a.description);
  v("folder", a.folder);
  v("activate", a.activate);
}

struct UpdateArgs {
  std::string id, name, description;
};
template <class V>
void fields(V& v, UpdateArgs& a) {
  v("id", a.id);
  v("name", a.name);
  v("description", a.description);
}

struct ModelArgs {
  std::string id, model, effort;
  std::optional<bool> is_private;
};
// The wire key is "private", a reserved word in C++, hence the different member name.
template <class V>
void fields(V& v, ModelArgs& a) {
  v("id", a.id);
  v("model", a.model);
  v("effort", a.effort);
  v("private", a.is_private);
}

struct DeleteArgs {
  std::string id;
  bool delete_files = false;
};
template <class V>
void fields(V& v, DeleteArgs& a) {
  v("id", a.id);
  v("deleteFiles", a.delete_files);
}

// Both sides are expected-like results of different types, so error and value are carried over
// separately; the value is moved, not copied.
core::Answer answer(projects::Answer a) {
  if (!a) return std::unexpected(a.error());
  return std::move(*a);
}

// Takes a function instead of an environment, so that nothing is looked up at registration; each
// handler asks for it when its command runs. Every lambda keeps its own copy of env and does not
// depend on this call's locals.
void install(core::Dispatcher& d, EnvFn env) {
  d.register_handler("list_projects", [env](const core::Args&, core::CommandContext&) -> core::Answer {
    return answer(projects::list_projects(env()));
  });

  d.register_handler("create_project", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto a = core::read_args<CreateArgs>(args);
    if (!a) return std::unexpected(a.error());
    std::optional<std::string_view> chosen;
    // The view points into the string held by a, which lives until the handler returns and so
    // outlasts the call below.
    if (a->folder) chosen = *a->folder;
    return answer(projects::create_project(env(), a->name, a->description, chosen, a->activate));
  });

  d.register_handler("update_project", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto a = core::read_args<UpdateArgs>(args);
    if (!a) return std::unexpected(a.error());
    return answer(projects::update_project(env(), a->id, a->name, a->description));
  });

  d.register_handler("switch_project", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return answer(projects::switch_project(env(), *id));
  });

  d.register_handler("set_project_model", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto a = core::read_args<ModelArgs>(args);
    if (!a) return std::unexpected(a.error());
    // Leaving out "private" means false, so a call that only changes the model also sets the
    // project to not private.
    return answer(projects::set_project_model(env(), a->id, a->model, a->effort, a->is_private.value_or(false)));
  });

  d.register_handler("delete_project", [env](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto a = core::read_args<DeleteArgs>(args);
    if (!a) return std::unexpected(a.error());
    return answer(projects::delete_project(env(), a->id, a->delete_files));
  });
}

}  // namespace

void register_projects_commands(core::Dispatcher& d) {
  install(d, []() -> const projects::Env& { return projects::default_env(); });
}

// The captured shared_ptr keeps the Env alive as long as the handlers exist, even after the caller
// drops its own.
void register_projects_commands(core::Dispatcher& d, std::shared_ptr<const projects::Env> env) {
  install(d, [env]() -> const projects::Env& { return *env; });
}

}  // namespace velk::commands

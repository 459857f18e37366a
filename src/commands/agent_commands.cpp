#include "commands/agent_commands.hpp"
#include "commands/team_commands.hpp"
#include "commands/chat_mcp_commands.hpp"
#include "commands/desktop_port.hpp"
#include "commands/agent_connectors.hpp"
#include "commands/agent_creative.hpp"
#include "zorvo/apps.hpp"
#include "zorvo/routing.hpp"
#include "desktop/programs.hpp"
#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "commands/emergency_stop.hpp"
#include "commands/side_model.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "activity/log.hpp"
#include "agent/after_run.hpp"
#include "agent/agent_texts.hpp"
#include "agent/recipes.hpp"
#include "agent/turn_messages.hpp"
#include "chats/search.hpp"
#include "chats/store.hpp"
#include "core/dispatcher.hpp"
#include "desktop/windows.hpp"
#include "diff_guard/staging.hpp"
#include "events/events.hpp"
#include "heartbeats/runner.hpp"
#include "heartbeats/store.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "memory/handle.hpp"
#include "memory/notes.hpp"
#include "memory/profile.hpp"
#include "memory/prompt.hpp"
#include "memory/task_notes.hpp"
#include "memory/vault.hpp"
#include "ollama/images.hpp"
#include "projects/store.hpp"
#include "router/router.hpp"
#include "sandbox/command.hpp"
#include "sandbox/detect.hpp"
#include "sandbox/files.hpp"
#include "sandbox/packages.hpp"
#include "sandbox_channel/channel.hpp"
#include "skills/agent.hpp"
#include "code/agent/turn_helpers.hpp"
#include "toolsets/catalogue.hpp"
#include "util/base64.hpp"
#include "toolsets/installer.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"
#include "verify/check_note.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

std::vector<agent::ChatTurn> read_history(const Value* raw) {
  std::vector<agent::ChatTurn> out;
  if (raw == nullptr || !raw->is_array()) return out;
  for (const auto& item : *raw) {
    agent::ChatTurn turn;
    if (item.is_object()) {
      turn.prompt = item.value("prompt", std::string());
      turn.answer = item.value("answer", std::string());
    } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      turn.prompt = item[0].get<std::string>();
      turn.answer = item[1].get<std::string>();
    } else {
      continue;
    }
    out.push_back(std::move(turn));
  }
  return out;
}

agent::SandboxOutput from_channel(std::expected<util::CommandOutput, std::string> out) {
  agent::SandboxOutput r;
  if (!out) {
    r.code = 1;
    r.stderr_text = out.error();
    return r;
  }
  r.stdout_text = std::move(out->stdout_text);
  r.stderr_text = std::move(out->stderr_text);
  r.code = out->code;
  return r;
}

// The sandbox's command road: agent commands run as velk in the workspace, package installs as
// root; both run in the task's container (the run's ContainerScope), so its cancel and the
// emergency stop end what they start.
agent::SandboxPort sandbox_port(core::AppState& state) {
  sandbox::SandboxHandle handle = state.sandbox;
  agent::SandboxPort p;
  p.run = [handle](std::string_view script, std::chrono::seconds limit, std::stop_token) {
    sandbox::SandboxOutput out = sandbox::run_command(handle, script, static_cast<std::uint64_t>(limit.count()));
    return agent::SandboxOutput{std::move(out.stdout), std::move(out.stderr), out.ms, out.code};
  };
  p.ready = [handle] { return sandbox::is_ready(handle); };
  p.run_as_root = [ready = p.ready](std::string_view script, std::chrono::seconds limit, std::stop_token) {
    if (!ready()) return agent::no_sandbox_output();
    return from_channel(sandbox_channel::run("root", script, limit));
  };
  p.resolve_path = [](std::string_view path) { return sandbox::resolve_path(path); };
  p.write_file = [handle](std::string_view path, std::string_view content) {
    return sandbox::write_file(handle, path, content);
  };
  p.read_text_head = [handle](std::string_view path) { return sandbox::read_text_head(handle, path); };
  p.read_bytes = [handle](std::string_view path, std::uint64_t cap) { return sandbox::read_bytes(handle, path, cap); };
  // The sandbox's package installation: its name check, the apt lock and the list refresh.
  p.install_packages = [handle](std::string_view names) {
    sandbox::SandboxOutput out = sandbox::install_packages(handle, names);
    return agent::SandboxOutput{std::move(out.stdout), std::move(out.stderr), out.ms, out.code};
  };
  return p;
}

// The run's memory vault: a handle of its own, so the web mark of this task stays with this task.
agent::MemoryPort memory_port(memory::Memory handle) {
  memory::list_notes(handle);
  agent::MemoryPort m;
  m.remember_note = [handle](std::string_view input) mutable -> std::expected<agent::MemoryPort::Remembered, std::string> {
    auto r = memory::remember_note(handle, input);
    if (!r) return std::unexpected(r.error());
    return agent::MemoryPort::Remembered{r->id, r->extended};
  };
  m.remember_user = [](std::string_view sentence) { return memory::remember_user(sentence); };
  // Recall reads the vault again first: what this task stored or the user wrote since its start counts.
  m.recall = [handle](std::string_view query) mutable {
    memory::list_notes(handle);
    std::vector<agent::MemoryPort::Note> out;
    for (const auto& n : memory::rank_notes(handle, query, memory::recall_kinds(), memory::kRecallLimit))
      out.push_back({n.title, n.kind, n.body});
    return out;
  };
  m.lessons_for_prompt = [handle](std::string_view q) { return memory::lessons_for_prompt(handle, q, memory::kTaskLessons); };
  m.lessons_after_failure = [handle](std::string_view q) {
    return memory::lessons_for_prompt(handle, q, memory::kFailedStepLessons);
  };
  m.recipes_for_prompt = [handle](std::string_view q) { return memory::recipes_for_prompt(handle, q, memory::kTaskRecipes); };
  m.notes_for_prompt = [handle](std::string_view q) { return memory::notes_for_prompt(handle, q, memory::kTaskNotes); };
  m.notes_up_to = [handle](std::string_view q, std::size_t limit) { return memory::notes_for_prompt(handle, q, limit); };
  m.check_note = [handle]() -> std::optional<std::string> {
    std::ifstream in(verify::note_path(handle.current_vault_dir()), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  m.core_notes = [handle] {
    std::string out;
    for (const auto& n : memory::notes_of_kind(handle, "kern")) out += (out.empty() ? "" : "\n\n") + n.body;
    return out;
  };
  m.write_lesson = [handle](std::string_view task, std::string_view tool, std::string_view input, std::string_view error)
      -> std::expected<std::string, std::string> {
    memory::LessonInput lesson;
    lesson.task = std::string(task);
    lesson.tool = std::string(tool);
    lesson.input = std::string(input);
    lesson.error = std::string(error);
    return memory::write_lesson(handle, lesson);
  };
  m.reserve_task_note = [handle](std::string_view title) { return memory::reserve_task_note(handle, title); };
  m.finish_task_note = [handle](const agent::MemoryPort::TaskNote& note) {
    memory::TaskNoteInput in;
    in.id = note.id;
    in.prompt = note.prompt;
    in.project = note.project;
    in.outcome = note.outcome;
    in.model = note.model;
    in.steps = note.steps;
    in.result = note.result;
    in.check = note.check;
    in.lessons = note.lessons;
    memory::finish_task_note(handle, in);
  };
  m.mark_web = [handle]() mutable { handle.set_web(); };
  // The notes were read when this port was made, at the task's start. The knowledge notes only:
  // what the prompt looks for is among them, and the many task notes are left where they are.
  m.list_notes = [handle]() {
    std::vector<agent::MemoryPort::Note> out;
    for (const auto& n : memory::notes_of_kind(handle, "notiz")) out.push_back({n.title, n.kind, n.body});
    return out;
  };
  m.reflect_lesson = [handle](std::string_view id, std::string_view reflection, std::string_view rule, bool web) {
    auto done = memory::reflect_lesson(handle, id, reflection, rule, web);
    if (!done) util::logf("MEMORY", "Lektion nicht aktualisiert: {}", done.error());
    return done.has_value();
  };
  m.solve_lesson = [handle](std::string_view id, std::string_view tool, std::string_view input) {
    if (auto done = memory::solve_lesson(handle, id, tool, input); !done)
      util::logf("MEMORY", "Lektion nicht gelöst: {}", done.error());
  };
  return m;
}

// What the agent sees of a skill. A package's permissions bound what the skill may do without
// asking; only a package whose signature, review and standing check out grants its classes, any
// other declares none, so each of its acting steps is asked.
agent::SkillInfo skill_info(const skills::Skill& skill) {
  agent::SkillInfo info;
  info.slug = skill.slug;
  info.name = skill.name;
  info.description = skill.description;
  info.body = skill.body;
  if (skill.package) {
    info.has_permissions = true;
    if (skills::package_trusted(skill)) info.tools = skill.package->permissions;
    info.domains = skill.package->domains;
  }
  return info;
}

// The skill store: skills the agent saves (pending until the user approves them), the usable ones
// it finds and uses, and the skills the user names in a task with the prompt's skills section. The
// skills handed to the agent are kept by slug so the copy and the prompt work on the skill itself.
// A task of a private project saves private skills, and only such a task sees them.
void bind_task_skills(agent::SkillsPort& port, bool private_task) {
  auto picked = std::make_shared<std::map<std::string, skills::Skill>>();
  auto mutex = std::make_shared<std::mutex>();
  auto keep = [picked, mutex](skills::Skill skill) {
    agent::SkillInfo info = skill_info(skill);
    std::lock_guard lock(*mutex);
    (*picked)[skill.slug] = std::move(skill);
    return info;
  };
  auto kept = [picked, mutex](std::string_view slug) -> std::optional<skills::Skill> {
    std::lock_guard lock(*mutex);
    auto it = picked->find(std::string(slug));
    if (it == picked->end()) return std::nullopt;
    return it->second;
  };
  port.save_skill = [keep, private_task](std::string_view input) -> std::expected<agent::SkillInfo, std::string> {
    auto saved = skills::save_skill_tool(input, private_task);
    if (!saved) return std::unexpected(saved.error());
    return keep(std::move(*saved));
  };
  port.approval_question = [kept](const agent::SkillInfo& info) {
    auto skill = kept(info.slug);
    if (!skill) return info.name;
    return skills::approval_question(*skill, i18n::code(i18n::current_language()));
  };
  port.approval_outcome = [kept](const agent::SkillInfo& info,
                                 std::optional<bool> plain_yes) -> std::expected<std::string, std::string> {
    auto skill = kept(info.slug);
    if (!skill) return std::unexpected("Unknown skill '" + info.slug + "'.");
    return skills::approval_outcome(*skill, plain_yes);
  };
  port.find_skill = [keep, private_task](std::string_view name) -> std::optional<agent::SkillInfo> {
    auto found = skills::use_skill_tool(name, private_task);
    if (!found) return std::nullopt;
    return keep(std::move(*found));
  };
  port.record_use = [](const agent::SkillInfo& skill) { skills::record_skill_use(skill.slug); };
  port.skill_names = [private_task] {
    // Only the skills use_skill can load: a pending or revoked one is no choice.
    std::vector<std::string> names;
    for (const auto& skill : skills::list_skills())
      if (skill.usable() && skills::visible_to_task(skill, private_task)) names.push_back(skill.name);
    return names;
  };
  port.pick_for_task = [keep, private_task](std::string_view task) {
    std::vector<agent::SkillInfo> out;
    for (auto& skill : skills::pick_for_task(task, private_task)) out.push_back(keep(std::move(skill)));
    return out;
  };
  port.copy_to_sandbox = [kept](const agent::SkillInfo& info) -> std::expected<std::string, std::string> {
    auto skill = kept(info.slug);
    if (!skill) return std::unexpected(std::string("unknown skill"));
    auto folder = skills::sandbox_skill_dir(*skill, skills::default_sandbox());
    if (!folder) return std::unexpected(folder.error());
    return folder->value_or(std::string());
  };
  port.skill_prompt = [kept](const agent::SkillInfo& info, std::optional<std::string> folder) {
    auto skill = kept(info.slug);
    if (!skill) return "# Skill: " + info.name + "\n" + info.body;
    return skills::skill_prompt(*skill, folder);
  };
  port.prompt_section = [private_task](i18n::Lang lang) { return skills::prompt_section(lang, private_task); };
}

// The export guard: what the agent writes or hands over waits in the one staging store the window
// lists, until the user approves it into the workspace folder.
agent::ExportPort export_port(const core::ExportGuard& guard) {
  auto staged = [](const std::expected<diff_guard::StagedFile, std::string>& file)
      -> std::expected<agent::ExportPort::Staged, std::string> {
    if (!file) return std::unexpected(file.error());
    agent::ExportPort::Staged out;
    out.name = file->filename;
    if (file->is_blocked) out.blocked_type = file->extension.empty() ? file->filename : file->extension;
    return out;
  };
  agent::ExportPort port;
  port.stage = [guard, staged](std::string_view path, std::string_view bytes) {
    diff_guard::Staging staging = guard.staging;
    return staged(diff_guard::stage_files(staging, path, std::string(bytes), core::stage_options(guard)));
  };
  port.stage_text = [guard, staged](std::string_view path, std::string_view text) {
    diff_guard::Staging staging = guard.staging;
    return staged(diff_guard::stage_text(staging, path, std::string(text), core::stage_options(guard)));
  };
  return port;
}

// Whether the sandbox's last check found it ready, without checking again.
bool sandbox_known_ready(const sandbox::SandboxHandle& handle) {
  const sandbox::SandboxProgress progress = handle.progress();
  return progress.distro_check && progress.distro_check->ready();
}

// The picture a message brings: a data address ("data:image/png;base64,…") or the plain base64 of
// a PNG, JPEG, WebP or GIF picture, as a PNG or JPEG that every model's route takes (at most 2048
// pixels a side and 1 MiB). None without a picture; the refusal text for one that does not read.
std::expected<std::optional<std::string>, std::string> message_picture(const std::optional<std::string>& arg) {
  if (!arg) return std::nullopt;
  std::string_view text = helpers::trim(*arg);
  if (text.empty()) return std::nullopt;
  if (auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  auto bytes = util::base64_decode(text);
  if (!bytes || bytes->empty()) return std::unexpected(agent::ui_text("picture_unreadable"));
  auto picture = ollama::picture_for_model(*bytes);
  if (!picture) return std::unexpected(agent::ui_text("picture_unreadable"));
  return util::base64_encode(picture->bytes);
}

Answer start_task(const Args& args, CommandContext& ctx, const AgentCommandEnv& env) {
  auto prompt_arg = args.get<std::string>("prompt");
  if (!prompt_arg) return std::unexpected(prompt_arg.error());
  auto project_arg = args.get<std::optional<std::string>>("projectId");
  if (!project_arg) return std::unexpected(project_arg.error());
  auto chat_arg = args.get<std::optional<std::string>>("chat");
  if (!chat_arg) return std::unexpected(chat_arg.error());
  auto allow_arg = args.get<std::optional<bool>>("allowAll");
  if (!allow_arg) return std::unexpected(allow_arg.error());
  auto image_arg = args.get<std::optional<std::string>>("image");
  if (!image_arg) return std::unexpected(image_arg.error());

  std::string prompt(helpers::trim(*prompt_arg));
  if (prompt.empty()) return std::unexpected(agent::ui_text("empty_prompt"));
  auto picture = message_picture(*image_arg);
  if (!picture) return std::unexpected(picture.error());
  settings::AppSettings settings = vault::read_settings(ctx.state.vault);
  auto& store = projects::store();
  std::optional<projects::Project> project = *project_arg ? store.get(**project_arg) : std::optional(store.active());
  if (!project) return std::unexpected(agent::ui_text("project_not_found"));
  std::string chat = chat_arg->value_or("");
  // A project's own model and effort stand in for the chat's choice in that project's tasks.
  if (!project->model.empty()) settings.chat_model = project->model;
  if (!project->effort.empty()) settings.chat_effort = project->effort;
  agent::AgentShared agent = ctx.state.agent;
  if (*allow_arg) agent::allow_chat(agent, chat, **allow_arg);
  if (agent::chat_allowed(agent, chat)) {
    settings.autonomy = "free";
    settings.auto_install = true;
  }
  std::filesystem::path vault_folder =
      memory::project_vault_folder(project->id, project->vault_path, memory::base_vault_folder(settings.memory_vault_path));
  memory::Memory run_memory = memory::ensure_vault(vault_folder);
  run_memory.set_task_privacy(project->is_private);

  auto run_number =
      agent::begin_run(agent, prompt, settings.max_steps, project->id, project->name, chat, project->is_private);
  if (!run_number) return std::unexpected(agent::ui_text("agent_busy"));
  // The previous task's desktop edits are no longer this task's to undo.
  desktop::clear_task_edits(ctx.state.desktop);

  agent::RunInputs in;
  in.prompt = prompt;
  in.image = std::move(*picture);
  in.history = read_history(args.raw("history"));
  in.settings = settings;
  in.project_id = project->id;
  in.project_name = project->name;
  in.project_private = project->is_private;
  in.chat = chat;
  in.run_number = *run_number;
  in.agent = agent;
  in.client = ctx.state.llm.client;
  in.services = env.services ? env.services(ctx.state) : agent_services(ctx.state);
  if (!env.services) {
    bind_task_skills(in.services.skills, project->is_private);
    in.services.memory = memory_port(run_memory);
    // Recipe learning runs beside the next task; nobody waits for it.
    llm_client::ModelClient client = ctx.state.llm.client;
    bool is_private = project->is_private;
    in.services.hooks.learn_recipe = [run_memory, client, is_private](std::string_view task,
                                                                       const std::vector<std::string>& transcript,
                                                                       std::string_view answer) {
      std::string steps;
      for (const auto& line : transcript) steps += (steps.empty() ? "" : "\n") + line;
      util::spawn_task("recipe", [task = std::string(task), steps, answer = std::string(answer), run_memory, client,
                                  is_private](std::stop_token) {
        agent::learn_recipe(task, steps, answer, run_memory, client, is_private);
      });
    };
  }
  in.options = env.options;
  // Everything the task starts in the sandbox, on any of its threads, runs in its container; its
  // cancel (and the end of a cancelled run) ends that container whole and checks it empty.
  std::shared_ptr<runtime::Container> box = runtime::Container::make("chat");
  agent::set_task_work(agent, [weak = std::weak_ptr<runtime::Container>(box)] {
    agent::WorkEnd end;
    if (auto held = weak.lock()) {
      const runtime::ContainerEnd ended = held->end();
      end.ended = ended.ended;
      end.survivors = ended.survivors;
    }
    return end;
  });
  // Its runner starts beside the prompt and the first model call, which need none of it: the
  // task's first command then finds it running. Only for a sandbox known to be ready, which the
  // start of a runner does not have to bring up first.
  if (sandbox_known_ready(ctx.state.sandbox)) {
    util::spawn_task("container start", [box](std::stop_token) {
      if (auto ready = runtime::container_hooks().ready) (void)ready(*box);
    });
  }
  util::spawn_task("agent task", [in = std::move(in), box = std::move(box)](std::stop_token) mutable {
    {
      runtime::ContainerScope inside(box);
      agent::task_runner(std::move(in));
    }
    // The task lets go of its container: its runner ends once nothing of the task runs.
    box.reset();
  });
  return Value();
}

}  // namespace

agent::RunServices agent_services(core::AppState& state) {
  agent::RunServices s;
  s.sandbox = sandbox_port(state);
  s.desktop = desktop_port(state.desktop);
  s.mcp = chat_mcp_port(state);
  s.export_guard = export_port(state.export_guard);
  bind_task_skills(s.skills, false);
  s.prompt.profile = [](i18n::Lang lang) { return memory::profile_prompt(lang); };
  if (auto installer = state.toolsets.installer) {
    // The notes of the tool sets installed in the sandbox, in the prompt's language.
    s.prompt.toolset_notes = [installer] {
      std::vector<std::string> notes;
      for (const auto& id : toolsets::installed_ids(*installer)) {
        if (auto note = code::agent::toolset_note(id, agent::prompt_german())) notes.push_back(*note);
      }
      return notes;
    };
    s.prompt.app_catalog = [installer] { return zorvo::app_catalog_text(toolsets::installed_ids(*installer)); };
    s.prompt.creative_fit = [installer, desktop = state.desktop](std::string_view goal)
        -> std::optional<agent::PromptSources::CreativeFit> {
      auto fit = zorvo::app_for_request(goal);
      if (!fit) return std::nullopt;
      // The installed apps' program links are in place before the agent reaches for them (a
      // sandbox that is not up yet makes them when its desktop session starts).
      std::vector<std::string> installed = toolsets::installed_ids(*installer);
      if (zorvo::is_installed(*fit->second, installed) && runtime::linux_sandbox::is_running())
        desktop::link_zorv_apps(desktop);
      std::string rest = fit->first.empty() ? std::string(fit->second->display) : fit->first;
      return agent::PromptSources::CreativeFit{std::move(rest), std::string(fit->second->name), std::move(installed)};
    };
    s.prompt.app_hint_text = [](std::string_view app, const std::vector<std::string>& installed, bool ask_first) {
      const zorvo::App* found = zorvo::find_app(app);
      return found ? zorvo::task_hint(*found, installed, ask_first) : std::string();
    };
  }
  // A heartbeat's run is named in the log by its heartbeat, as the heartbeat list names it, not by
  // the first line of its task.
  s.record_activity = [beats = state.heartbeats.store](std::string_view kind, std::string_view status, std::string_view title,
                                                      std::string_view chat, std::string_view session, double cost,
                                                      bool cost_assumed) {
    std::string name(title);
    if (kind == "heartbeat" && beats) {
      for (const auto& h : beats->list())
        if (heartbeats::chat_id(h.id) == chat && !h.name.empty()) name = h.name;
    }
    activity::default_log().record(kind, status, name, chat, session, cost, cost_assumed);
  };
  s.search_chats = [](std::string_view project, std::string_view query, std::size_t limit) {
    std::vector<agent::ChatHit> out;
    for (const auto& hit : chats::search(chats::store().folder(), project, query, limit)) {
      agent::ChatHit h;
      h.id = hit.id;
      h.title = hit.title;
      h.snippet = hit.snippet;
      h.updated = hit.updated;
      out.push_back(std::move(h));
    }
    return out;
  };
  llm_client::ModelClient client = state.llm.client;
  s.helpers = helper_tools(client);
  s.connectors = connector_tools(state.vault);
  s.creative = creative_tools(state);
  s.show_result = result_shower(state);
  s.render_queue = render_queue(state);
  s.is_render_command = [](std::string_view command) { return zorvo::is_render_command(command); };
  s.side_complete = side_model(client);
  // The answer page is written and the sources open in the live desktop's browser; a desktop that
  // is not running is logged.
  agent::SandboxPort research_sandbox = s.sandbox;
  agent::add_file_ops(research_sandbox);
  agent::OpenTabs open_tabs = research_tabs(state.desktop);
  s.show_research = [research_sandbox, open_tabs](std::string task, std::string answer) {
    util::spawn_task("research sources", [research_sandbox, open_tabs, task, answer](std::stop_token) {
      agent::show_research_sources(research_sandbox, open_tabs, task, answer);
    });
  };
  agent::AgentShared agent = state.agent;
  s.hooks.suggest_next = [agent, client](const agent::AgentStatus& final_status, std::string_view title,
                                         std::string_view chat) {
    agent::suggest_next_requests(final_status, title, chat, agent, client);
  };
  return s;
}

void register_agent_commands(core::Dispatcher& d, AgentCommandEnv env) {
  d.state().agent.set_emitter([](std::string_view kind, const nlohmann::json& data) {
    events::emit("agent-event", nlohmann::json{{"kind", kind}, {"data", data}});
  });

  d.register_handler("start_agent_task",
                     [env](const Args& args, CommandContext& ctx) -> Answer { return start_task(args, ctx, env); });

  d.register_handler("cancel_agent_task", [](const Args&, CommandContext& ctx) -> Answer {
    return Value(stop_result_json(cancel_chat_task(ctx.state)));
  });
  // The camera picture the next spoken turn carries (taken once, within a minute).
  d.register_handler("set_talk_image", [](const Args& args, CommandContext&) -> Answer {
    auto image = args.get<std::string>("image");
    if (!image) return std::unexpected(image.error());
    agent::store_talk_image(*image);
    return Value();
  });
  d.register_handler("pause_agent_task", [](const Args&, CommandContext& ctx) -> Answer {
    agent::pause_task(ctx.state.agent);
    return Value();
  });
  d.register_handler("resume_agent_task", [](const Args&, CommandContext& ctx) -> Answer {
    agent::resume_task(ctx.state.agent);
    return Value();
  });
  d.register_handler("resume_after_user", [](const Args&, CommandContext& ctx) -> Answer {
    agent::resume_after_user(ctx.state.agent);
    return Value();
  });
  d.register_handler("speed_up_agent_task", [](const Args&, CommandContext& ctx) -> Answer {
    agent::speed_up(ctx.state.agent);
    return Value();
  });
  d.register_handler("steer_task", [](const Args& args, CommandContext& ctx) -> Answer {
    auto text = args.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    if (auto done = agent::steer(ctx.state.agent, *text); !done) return std::unexpected(done.error());
    return Value();
  });
  d.register_handler("answer_agent_question", [](const Args& args, CommandContext& ctx) -> Answer {
    auto answer = args.get<std::string>("answer");
    if (!answer) return std::unexpected(answer.error());
    std::string trimmed(helpers::trim(*answer));
    if (trimmed.empty()) return std::unexpected(agent::ui_text("empty_prompt"));
    if (auto done = agent::answer_question(ctx.state.agent, trimmed); !done) return std::unexpected(done.error());
    return Value();
  });
  d.register_handler("allow_agent_chat", [](const Args& args, CommandContext& ctx) -> Answer {
    auto chat = args.get<std::string>("chat");
    if (!chat) return std::unexpected(chat.error());
    auto on = args.get<bool>("on");
    if (!on) return std::unexpected(on.error());
    auto answer = args.get<std::optional<bool>>("answer");
    if (!answer) return std::unexpected(answer.error());
    agent::AgentShared agent = ctx.state.agent;
    if (*on && answer->value_or(false)) {
      std::string running = agent::status_copy(agent).chat;
      agent::allow_chat(agent, running, true);
      if (auto done = agent::answer_question(agent, "ja"); !done) return std::unexpected(done.error());
      return Value();
    }
    agent::allow_chat(agent, *chat, *on);
    return Value();
  });
  d.register_handler("side_question", [](const Args& args, CommandContext& ctx) -> Answer {
    auto text = args.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    auto answer = agent::side_answer(ctx.state.agent, ctx.state.llm.client, *text);
    if (!answer) return std::unexpected(answer.error());
    return Value(*answer);
  });
  d.register_handler("get_agent_state", [](const Args&, CommandContext& ctx) -> Answer {
    return agent::status_json(agent::status_copy(ctx.state.agent));
  });
  d.register_handler("get_agent_steps", [](const Args&, CommandContext& ctx) -> Answer {
    Value out = Value::array();
    for (const auto& s : agent::steps_copy(ctx.state.agent)) out.push_back(agent::step_json(s));
    return out;
  });
  d.register_handler("undo_last_task", [env](const Args&, CommandContext& ctx) -> Answer {
    agent::RunServices services = env.services ? env.services(ctx.state) : agent_services(ctx.state);
    auto done = agent::undo_last_task(ctx.state.agent, services.sandbox);
    if (!done) return std::unexpected(done.error());
    return Value(*done);
  });
  d.register_handler("emergency_stop", [](const Args&, CommandContext& ctx) -> Answer {
    return Value(stop_result_json(run_emergency_stop(ctx.state)));
  });
}

}  // namespace velk::commands

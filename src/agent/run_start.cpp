// The start of a run: the tools' context, the system prompt with the first messages, and the
// screen attached to the task.
#include "agent/run_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_texts.hpp"
#include "agent/chat_helpers.hpp"
#include "agent/freedom.hpp"
#include "agent/live_desktop.hpp"
#include "agent/mcp_status.hpp"
#include "agent/prompt_parts.hpp"
#include "agent/prompt_sections.hpp"
#include "agent/research.hpp"
#include "agent/team_texts.hpp"
#include "agent/turn_messages.hpp"
#include "connectors/texts.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/messages.hpp"
#include "memory/vault.hpp"
#include "router/availability.hpp"
#include "router/candidates.hpp"
#include "router/task_rules.hpp"
#include "settings/styles.hpp"
#include "untrusted/untrusted.hpp"
#include "util/log.hpp"
#include "webfetch/webfetch.hpp"

namespace velk::agent::run_steps {

// Fills the shared context from the run's settings and services before any step uses it. The
// callbacks built here capture their own copies of ports, hooks and the stop token, so none of
// them refers back to this Run.
void Run::build_context() {
  TaskContext& c = *ctx_;
  apply_task_settings(c, in_.settings);
  c.chat = in_.chat;
  c.project = in_.project_id;
  c.agent = agent_;
  c.sandbox = in_.services.sandbox;
  // Done before the port is copied for page fetches further down, so the fetcher runs on the same
  // prepared port as the tools.
  add_file_ops(c.sandbox);
  c.desktop = in_.services.desktop;
  c.memory = in_.services.memory;
  c.skills = in_.services.skills;
  c.mcp = in_.services.mcp;
  c.export_guard = in_.services.export_guard;
  c.search_chats = in_.services.search_chats;
  c.helpers = in_.services.helpers;
  c.connectors = in_.services.connectors;
  c.creative = in_.services.creative;
  c.render_queue = in_.services.render_queue;
  c.is_render_command = in_.services.is_render_command;
  c.show_result = in_.services.show_result;
  c.stop = stop_.get_token();
  auto record = in_.services.record_activity;
  c.ask_hooks.notifications = in_.settings.notifications;
  // The hook is set in every case and tests the recorder when it is called, so whoever asks a
  // question needs no check of its own for a service that keeps no activity.
  c.ask_hooks.record_question = [record](std::string_view question, std::string_view chat) {
    if (record) record("question", "waiting", question, chat, "", 0.0, false);
  };
  SandboxPort sandbox = c.sandbox;
  auto stop = c.stop;
  webfetch::Fetcher fetcher;
  // Page fetches run as scripts in the sandbox, with the run's stop token passed along, so a stop
  // request reaches a fetch that is already under way.
  fetcher.run = [sandbox, stop](std::string_view script, std::chrono::seconds limit) {
    SandboxOutput out = sandbox.run(script, limit, stop);
    return webfetch::RunResult{out.stdout_text, out.stderr_text, out.code};
  };
  fetcher.guard = in_.services.address_guard;
  c.fetch_page = [fetcher](std::string_view address) { return webfetch::fetch_page_for_agent(fetcher, address); };
  auto side = in_.services.side_complete;
  // Without a side completion the callback is not set here, so code that uses it has to test it
  // first.
  if (side) {
    c.answer_from_page = [side](std::string_view label, std::string_view page, std::string_view question) {
      return webfetch::answer_from_page(label, page, question, side);
    };
  }
}

// Settles goal_ first, because skills, the task note and the memory lookups all search by it. Then
// it builds the system prompt, stable sections before changing ones, and last the message list.
// Every port function used here may be absent, which simply leaves its section empty or picks a
// fallback.
void Run::assemble_prompt() {
  const i18n::Lang lang = i18n::current_language();
  auto& mem = ctx_->memory;
  const PromptSources& src = in_.services.prompt;
  std::vector<MemoryPort::Note> vault_notes = mem.list_notes ? mem.list_notes() : std::vector<MemoryPort::Note>{};

  // The goal: the task text after the header, with the planned-task instruction in front.
  RunHeader header = style_and_effort(in_.prompt, [](std::string_view) { return true; });
  // The goal is the text left once the style and effort header and the route markers are gone, so
  // neither reaches the memory lookups or the model.
  goal_ = strip_route_markers(header.text);
  std::string app_note;
  if (src.creative_fit) {
    std::optional<PromptSources::CreativeFit> fit = src.creative_fit(goal_);
    std::optional<std::string_view> app;
    if (fit) app = fit->app;
    if (auto hint = creative_app_hint(app, ctx_->freedom, fit ? fit->installed : std::vector<std::string>{},
                                      src.app_hint_text)) {
      // The goal is replaced only when there is a hint to go with it. The hint itself stays out of
      // goal_ and is appended to the task message, so the lookups below do not search by its
      // words.
      goal_ = std::move(fit->goal);
      app_note = std::move(*hint);
    }
  }
  // Skills the user named: their files go into the sandbox, their prompts after the goal.
  std::string extra;
  if (ctx_->skills.pick_for_task) {
    for (const SkillInfo& skill : ctx_->skills.pick_for_task(goal_)) {
      std::optional<std::string> folder;
      // The folder is named to the skill prompt only when the copy succeeded and gave a path.
      // Otherwise the prompt is built without one, and with no prompt builder at all the skill's
      // plain body is used.
      if (ctx_->skills.copy_to_sandbox) {
        if (auto copied = ctx_->skills.copy_to_sandbox(skill); copied && !copied->empty()) folder = *copied;
      }
      extra += chosen_skill_block(ctx_->skills.skill_prompt ? ctx_->skills.skill_prompt(skill, folder) : skill.body);
    }
  }
  // A leading research command is read before the planned-task instruction is put in front, or
  // a planned research task would never be recognised.
  if (auto topic = research_command(goal_)) {
    goal_ = *topic;
    research_ = true;
  }
  // Read from the raw prompt, since goal_ has already lost its header. For "brief" the goal
  // becomes important_instruction(false), a blank line and the old goal; other values leave it
  // alone. From here on the task note and the memory lookups see the goal with this instruction in
  // front.
  if (auto notify = important_flag(in_.prompt); notify && (*notify == "important" || *notify == "brief")) {
    goal_ = important_instruction(*notify == "important") + "\n\n" + goal_;
  }
  task_note_ = ctx_->memory.reserve_task_note ? ctx_->memory.reserve_task_note(goal_) : memory::task_note_path(goal_);
  // Stored without publishing; the path goes out with the next status that is published.
  update_status(agent_, [&](AgentStatus& s) { s.task_note = task_note_; }, false);
  std::string lessons, recipes;
  // Small talk skips lessons and recipes, while the notes further down are still looked up for it.
  if (!small_talk_) {
    lessons = mem.lessons_for_prompt ? mem.lessons_for_prompt(goal_) : std::string();
    recipes = mem.recipes_for_prompt ? mem.recipes_for_prompt(goal_) : std::string();
  }

  EnvironmentInputs env;
  std::string core = mem.core_notes ? mem.core_notes() : std::string();
  std::string skills_section = ctx_->skills.prompt_section ? ctx_->skills.prompt_section(lang) : std::string();
  std::string profile = src.profile ? src.profile(lang) : std::string();
  std::string catalog = src.app_catalog ? src.app_catalog() : std::string();
  env.intro = core;
  env.additional_instructions = in_.settings.system_prompt;
  if (src.toolset_notes) env.preinstalled_notes = src.toolset_notes();
  env.app_catalog = catalog;
  env.skills_section = skills_section;
  env.profile_section = profile;
  env.own_media_key = key_line_from_text(in_.settings.api_keys.higgsfield).has_value();
  env.hosted_media = in_.settings.routing_mode != "local" && llm_client::hosted_plan_covers(false);
  std::string system = environment_section(env, lang);
  system += freedom_section(ctx_->freedom, lang);
  std::string style =
      styles::style_instructions(in_.settings.answer_style, std::filesystem::path(), i18n::code(lang));
  system += answer_style_section(in_.settings.auto_install, style, lang);
  system += connectors::mail_calendar_tool_help(in_.settings.connectors);
  // Kept in a string of its own, like the skills and memory sections, because its token share is
  // counted separately once the prompt is complete.
  std::string mcp = mcp_tools_section(servers_within(ctx_->mcp, in_.options.mcp_wait));
  system += mcp;
  system += helpers_section(in_.settings.subagents_max);
  system += helper_count_text(in_.settings.swarm_enabled, in_.settings.swarm_max_workers);
  system += installed_programs_section(vault_notes, lang);
  system += user_name_line(in_.settings.user_name, lang);
  // Marks the length of the part that does not depend on this task. With 9000 bytes here and 700
  // added below, system_message gets 9700 bytes of text and 9000 as the stable length. A section
  // that changes with the goal or the screen must therefore be appended after this line.
  const std::size_t stable = system.size();
  {
    // Small talk keeps the screen line but not the live desktop's section.
    DesktopPort desktop = ctx_->desktop;
    // Clears the callback on the local copy only; the tools and attach_screen keep the full port
    // in ctx_.
    if (small_talk_) desktop.live_context = nullptr;
    bool active = false;
    system += live_desktop_sections(desktop, lang, active);
    // Remembered for attach_screen, which then attaches the screen even if the goal does not
    // mention it.
    active_window_ = active;
  }
  system += code_task_rules(router::prompt_class(routing_text_), lang);
  if (research_) system += research_section(in_.settings.research_sources);
  std::string notes = mem.notes_for_prompt ? mem.notes_for_prompt(goal_) : std::string();
  std::string memory_sections = memory_prompt_sections(recipes, lessons, notes, lang);
  system += memory_sections;
  // Computed from the complete system prompt, so a section appended after this line would not be
  // reflected in the key.
  cache_key_ = prompt_cache_key(system);
  // The order is memory, skills, MCP.
  shares_ = {token_share(memory_sections), token_share(skills_section), token_share(mcp)};

  messages_.clear();
  messages_.push_back(llm_client::system_message(system, stable));
  HistoryWindow window = chat_history_window(in_.history, in_.settings.history_token_budget, in_.settings.history_max_messages);
  if (window.summary) {
    // The summary is sent as a user message with a short assistant reply, so the roles still
    // alternate when the recent turns follow.
    messages_.push_back({"user", *window.summary, std::nullopt, 0, 0});
    messages_.push_back({"assistant", "Noted.", std::nullopt, 0, 0});
  }
  std::string goal_label(i18n::pick("Goal: {0}", "Ziel: {0}", "Objetivo: {0}", lang));
  for (const auto& turn : window.recent) {
    messages_.push_back({"user", i18n::fill(goal_label, {strip_route_markers(turn.prompt)}), std::nullopt, 0, 0});
    // Old answers are cut to 1500 characters so that a few long ones cannot crowd out the task,
    // and they carry the "Final Answer: " prefix.
    messages_.push_back({"assistant", "Final Answer: " + llm_client::truncate_chars(turn.answer, 1500), std::nullopt, 0, 0});
  }
  messages_.push_back({"user", i18n::fill(goal_label, {goal_}) + app_note + extra, std::nullopt, 0, 0});
  // A count, not an index: the task message sits at after_task_ - 1. With a summary and two recent
  // turns there are 1 + 2 + 4 + 1 = 8 messages, and the task is at index 7. Zero means no prompt
  // has been assembled yet, which fit_picture and attach_screen both check.
  after_task_ = messages_.size();
}

// The screen joins the task when the user works in a window or the goal points at the screen: a
// screenshot for a model that takes images, else the window in front as text. A failed capture
// leaves the task as it is.
// The user's picture goes with the task message to a model that sees it: the chosen one, else,
// for a route the router chose, a free model of the vision bucket when the free route serves and
// the project is not private (the route step says so). A picture that stays behind is never
// announced to the model; a notice tells the user which model does not see it.
void Run::fit_picture() {
  if (!in_.image || in_.image->empty() || after_task_ == 0) return;
  // In "shared" mode the question is put to the shared route as a whole; otherwise the decided
  // model and tier are asked.
  bool kept = decision_.mode == "shared" ? router::shared_sees_pictures()
                                         : router::accepts_images(decision_.model, decision_.tier, in_.client);
  if (!kept && decision_.mode != "shared" && !explicit_ && !in_.project_private &&
      router::tier_availability(in_.client).free) {
    // The picked model is checked for images too, with the same tier that is stored below, so the
    // route changes only to a model that really takes the picture.
    if (auto pick = router::pick_for_bucket_entry(in_.client, "vision", {});
        pick && router::accepts_images(*pick, 2, in_.client)) {
      decision_.tier = decision_.target_tier = 2;
      decision_.model = *pick;
      decision_.kind = "vision";
      // The route has changed after it was decided, so it is recorded again; otherwise the steps
      // would still name the earlier model.
      record_route_step();
      kept = true;
    }
  }
  ChatMessage& task = messages_[after_task_ - 1];
  // The sentence about the picture is added only together with the picture, so the model never
  // reads of an image it did not get.
  if (kept) {
    task.image = in_.image;
    task.content += i18n::pick("\n\n[The user attached a picture to this message.]",
                               "\n\n[Der Benutzer hat dieser Nachricht ein Bild angehängt.]",
                               "\n\n[El usuario adjuntó una imagen a este mensaje.]");
    return;
  }
  // Left blank in "shared" mode, where the log line names the mode instead and the notice uses a
  // text without a model name.
  const std::string model = decision_.mode == "shared" ? std::string() : decision_.model;
  util::logf("AGENT", "Bild verworfen: {} sieht keine Bilder", model.empty() ? decision_.mode : model);
  note_step("picture_dropped", model.empty() ? ui_text("chat_picture_dropped_shared")
                                             : ui_text("chat_picture_dropped", {model}),
            false);
}

// Has to run after fit_picture: it looks at task.image to see whether the user's picture is
// already there, while fit_picture would overwrite a screenshot set earlier.
void Run::attach_screen() {
  DesktopPort& d = ctx_->desktop;
  if (!d.running || !d.running() || after_task_ == 0) return;
  if (!active_window_ && !here_words(goal_)) return;
  ChatMessage& task = messages_[after_task_ - 1];
  // The user's own picture keeps the message's one picture; the screen then comes as text.
  if (d.screenshot && !task.image && router::accepts_images(decision_.model, decision_.tier, in_.client)) {
    auto shot = d.screenshot();
    // A failed capture ends here and does not fall back to the window's text.
    if (!shot || shot->image.empty()) return;
    // The width announced to the model is capped at 1024. A desktop 2560 px wide gives 1024 and a
    // factor of 2.50, one of 800 px gives 800 and 1.00, and an unknown width of 0 is treated as
    // 1024 with 1.00. Nothing is resized here, so the note relies on the capture delivering its
    // image at that width.
    const std::uint32_t image_width = shot->width == 0 ? 1024 : std::min<std::uint32_t>(shot->width, 1024);
    const double scale = shot->width == 0 ? 1.0 : static_cast<double>(shot->width) / image_width;
    task.image = shot->image;
    task.content += i18n::fill(i18n::pick("\n\n[Automatic screenshot of the desktop attached: {0} px wide, desktop coordinate = image coordinate × {1}.]", "\n\n[Automatischer Screenshot des Desktops angehängt: {0} px breit, Desktop-Koordinate = Bildkoordinate × {1}.]", "\n\n[Captura automática del escritorio adjunta: {0} px de ancho, coordenada del escritorio = coordenada de la imagen × {1}.]"),
                               {std::to_string(image_width), fmt::format("{:.2f}", scale)});
    return;
  }
  if (!d.screenshot_with_text) return;
  auto text = d.screenshot_with_text(90);
  if (!text) return;
  const i18n::Lang lang = i18n::current_language();
  std::string_view label = lang == i18n::Lang::de   ? "[Das Fenster vorn gerade, als Text:]"
                           : lang == i18n::Lang::es ? "[La ventana delante ahora, como texto:]"
                                                    : "[The window in front right now, as text:]";
  // The window may show text from anywhere, so it is wrapped as the output of a read_screen tool
  // at step 0 and not placed in the task as if the user had written it.
  task.content += "\n\n" + std::string(label) + "\n" + untrusted::wrap_tool_output("read_screen", 0, *text);
}

}  // namespace velk::agent::run_steps

// Memory, skills, chat search and questions to the user.
#include <fmt/format.h>

#include "agent/chat_helpers.hpp"
#include "agent/dispatcher.hpp"
#include "agent/freedom.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"
#include "memory/notes.hpp"
#include "memory/profile.hpp"

namespace velk::agent {
namespace {

// Whole seconds are enough for a date, and the date is the UTC one: 86400000 ms gives 86400 s,
// which prints as 1970-01-02.
std::string date_of(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 70 and 0 stand for 1970-01.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Works in three steps that must keep their order: save_skill yields the record, the user is asked
// about exactly that record, and approval_outcome turns the decision into the final text or error.
ToolOutcome save_skill(std::string_view input, TaskContext& ctx) {
  auto saved = ctx.skills.save_skill(input);
  if (!saved) return {saved.error(), false, std::nullopt};
  // A skill is instructions the agent will follow in later tasks, so the user approves it at every
  // freedom level.
  auto answer = ask_user(ctx.agent, ctx.skills.approval_question(*saved), "yesno", ctx.ask_hooks);
  // Three states reach approval_outcome: empty when no answer came, true for a plain yes, false
  // for any other answer. Folding the empty state into false would lose the difference between a
  // refusal and a question left unanswered.
  std::optional<bool> plain_yes;
  if (answer) plain_yes = is_plain_yes(*answer);
  auto outcome = ctx.skills.approval_outcome(*saved, plain_yes);
  if (!outcome) return {outcome.error(), false, std::nullopt};
  return {*outcome, true, std::nullopt};
}

// On success the outcome's text is the skill's prompt, which the model then follows. An unknown
// name fails with the list of available names, so the model can correct itself in the next step.
ToolOutcome use_skill(std::string_view input, TaskContext& ctx) {
  auto skill = ctx.skills.find_skill(input);
  if (!skill) {
    std::string names;
    for (const auto& n : ctx.skills.skill_names()) names += (names.empty() ? "" : ", ") + n;
    return {fmt::format("Unknown skill '{}'. Available: {}", input, names.empty() ? "none" : names), false, std::nullopt};
  }
  // Recorded before the copy below, so a use counts even when the files cannot be copied.
  ctx.skills.record_use(*skill);
  if (skill->has_permissions) {
    // The scope is set before the prompt is returned, so it is already in place when the model
    // acts on the skill's instructions.
    SkillScope scope;
    scope.skill = skill->name;
    scope.domains = skill->domains;
    scope.declared_classes = action_classes_of(skill->tools);
    set_skill_scope(ctx.agent, std::move(scope));
  }
  auto folder = ctx.skills.copy_to_sandbox(*skill);
  if (folder) return {ctx.skills.skill_prompt(*skill, *folder), true, std::nullopt};
  // A failed copy is still a success: the instructions work as text, nullopt tells skill_prompt
  // that there is no folder, and the appended reason tells the model why the files are absent.
  return {fmt::format("{}\n\n(The files of the skill could not be copied: {})", ctx.skills.skill_prompt(*skill, std::nullopt),
                      folder.error()),
          true, std::nullopt};
}

}  // namespace

ToolOutcome run_memory_tool(std::string_view tool, std::string_view input, TaskContext& ctx) {
  const bool german = tool_texts_german();
  if (tool == "remember") {
    auto r = ctx.memory.remember_note(input);
    // Repacks the store's result into the type remember_answer takes. An error passes through
    // unchanged, so one call words both cases.
    std::expected<memory::Remembered, std::string> result =
        r ? std::expected<memory::Remembered, std::string>(memory::Remembered{r->id, r->extended})
          : std::unexpected(r.error());
    return {memory::remember_answer(result, german), r.has_value(), std::nullopt};
  }
  if (tool == "remember_user") {
    // Facts about the user should come from the user. Once a task has read outside text, a claim
    // from a page could be taken for one, so the note is refused until the user confirms it.
    if (ctx.outside_text_seen.load()) {
      return {"Not recorded: this task read web pages or outside text. Ask the user to confirm the fact in the chat first.",
              false, std::nullopt};
    }
    if (ctx.agent.state().run_private.load())
      return {std::string(memory::kRememberUserPrivateRefusal), false, std::nullopt};
    auto r = ctx.memory.remember_user(input);
    if (!r) return {r.error(), false, std::nullopt};
    return {*r, true, std::nullopt};
  }
  if (tool == "recall") {
    std::vector<RecallNote> notes;
    for (auto& n : ctx.memory.recall(input)) notes.push_back({n.title, n.kind, n.text});
    return {recall_answer(notes, i18n::current_language()), true, std::nullopt};
  }
  if (tool == "save_skill") return save_skill(input, ctx);
  if (tool == "use_skill") return use_skill(input, ctx);
  if (tool == "search_chats") {
    std::vector<ChatHit> hits;
    // An unset search hook leaves hits empty and so reads like a search without a match. At most 6
    // hits are asked for.
    if (ctx.search_chats) hits = ctx.search_chats(ctx.project, input, 6);
    if (hits.empty()) return {fmt::format("No earlier chat of this project mentions '{}'.", input), true, std::nullopt};
    std::string out;
    for (const auto& h : hits) {
      if (!out.empty()) out += '\n';
      out += fmt::format("- {} ({}): {}", h.title.empty() ? "Chat" : h.title, date_of(h.updated), h.snippet);
    }
    return {out, true, std::nullopt};
  }
  if (tool == "ask_user" || tool == "ask") {
    if (input.empty())
      return {std::string(i18n::pick("ask_user needs the question as input.", "ask_user braucht die Frage als Input.", "ask_user necesita la pregunta como entrada.")), false, std::nullopt};
    auto answer = ask_user(ctx.agent, input, question_kind(input), ctx.ask_hooks);
    // No answer is reported to the model as a cancelled task, and as a failure.
    if (!answer) {
      return {std::string(i18n::pick("The question was not answered; the task was cancelled.", "Die Rückfrage wurde nicht beantwortet, die Aufgabe wurde abgebrochen.", "La pregunta no fue respondida; la tarea se canceló.")),
              false, std::nullopt};
    }
    std::string prefix = std::string(i18n::pick("The user answered: ", "Antwort des Benutzers: ", "El usuario respondió: "));
    // Both conditions are needed: the chat has full permission and the answer is a plain yes. Any
    // other answer goes on below and is passed to the model in the user's words.
    if (chat_allowed(ctx.agent, ctx.chat) && is_plain_yes(*answer)) {
      return {prefix + std::string(i18n::pick("Yes. The user gave you every permission in this chat: do not ask for permission any more, just go on. Ask first only when real money would be spent.", "Ja. Der Benutzer hat dir in diesem Chat alle Berechtigungen gegeben: Frag nicht mehr um Erlaubnis, sondern mach einfach weiter. Nur wenn echtes Geld ausgegeben würde, frag vorher.", "Sí. El usuario te dio todos los permisos en este chat: no vuelvas a pedir permiso, sigue adelante. Pregunta antes solo si se fuera a gastar dinero real.")),
              true, std::nullopt};
    }
    // The window's buttons answer with the words "ja" and "nein"; the model reads them in the
    // task's language.
    std::string said(helpers::trim(*answer));
    // Only the exact trimmed word is translated: " ja " becomes "yes" when the tool texts are not
    // German, while "ja, but later" stays as typed.
    if (!german && said == "ja") said = "yes";
    if (!german && said == "nein") said = "no";
    return {prefix + said, true, std::nullopt};
  }
  return {unknown_tool_text(tool, i18n::current_language()), false, std::nullopt};
}

}  // namespace velk::agent

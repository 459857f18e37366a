/*
 * Takes one tool step through a chain of gates and then hands it to the tool family that runs it.
 * run_tool classifies the step, settles which freedom level applies, and may ask the user about
 * the task kind, the skill's scope and the risk; a refusal returns a failed outcome before the
 * tool runs. A yes can be kept as a class bit in the task context, which later gates and steps
 * read. is_plain_yes decides what counts as a yes, and apply_task_settings fills context fields
 * the gates use, so it belongs before the first step.
 */
#include "agent/dispatcher.hpp"
#include "agent/tools_media.hpp"

#include <algorithm>
#include <array>

#include "agent/action_class.hpp"
#include "agent/freedom.hpp"
#include "connectors/tools.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"
#include "zorvo/tools.hpp"
#include "agent/reply_words.hpp"

namespace velk::agent {
namespace {

constexpr std::string_view kToolList =
    "run_command, install_packages, write_file, read_file, share_file, open_app, open_file, desktop_shortcut, "
    "list_windows, focus_window, close_window, open_url, search, read_page, read_screen, click, double_click, "
    "right_click, drag, type_text, press_key, scroll, screenshot, remember, recall, ask_user, final_answer.";

ToolOutcome fail(std::string text) { return {std::move(text), false, std::nullopt}; }

std::string not_answered_text(i18n::Lang lang) {
  return std::string(i18n::pick("The question was not answered; the task was cancelled.",
                                "Die Rückfrage wurde nicht beantwortet, die Aufgabe wurde abgebrochen.",
                                "La pregunta no fue respondida; la tarea se canceló.", lang));
}
std::string declined_text(i18n::Lang lang) {
  return std::string(i18n::pick(
      "The user declined this step. Do not run it; find another way or ask what they want instead.",
      "Der Benutzer hat diesen Schritt abgelehnt. Führe ihn nicht aus und such einen anderen Weg oder frag nach, was er "
      "stattdessen möchte.",
      "El usuario rechazó este paso. No lo ejecutes; busca otra forma o pregunta qué quiere en su lugar.", lang));
}

// The confirmation question. A yes either grants the step's whole class for the rest of the task
// or only this one step; the question says which, so the user knows what the yes allows.
std::string confirmation_question(std::string_view tool, std::string_view input, bool grants_class,
                                  risk::ActionClass cls, i18n::Lang lang) {
  std::string step(tool);
  if (!input.empty()) {
    step += ": ";
    step += input;
  }
  // The step is cut to 600 characters first, so a write_file with long content still leaves the
  // warning and the grant sentence readable.
  std::string text = i18n::fill(
      i18n::pick("May I run this?\n\n{0}\n\nThis cannot easily be undone. Go ahead?",
                 "Darf ich das ausführen?\n\n{0}\n\nDas lässt sich nicht einfach rückgängig machen. Fortfahren?",
                 "¿Puedo ejecutar esto?\n\n{0}\n\nNo se puede deshacer fácilmente. ¿Continúo?", lang),
      {llm_client::truncate_chars(step, 600)});
  // The class's name stays the word the risk rules use.
  std::string cls_word(risk::class_name(cls));
  // This must be the same flag by which the caller later stores the grant, or the question would
  // promise something other than what the yes does.
  if (grants_class) {
    text += i18n::fill(i18n::pick("\n\n(A yes allows every \"{0}\" step for the rest of this task.)",
                                  "\n\n(Ein Ja erlaubt alle Schritte der Art „{0}“ für den Rest dieser Aufgabe.)",
                                  "\n\n(Un sí permite todos los pasos «{0}» durante el resto de esta tarea.)", lang),
                       {cls_word});
  } else {
    text += i18n::pick("\n\n(A yes allows only this one step.)", "\n\n(Ein Ja erlaubt nur diesen einen Schritt.)",
                       "\n\n(Un sí permite solo este paso.)", lang);
  }
  return text;
}

enum class Asked { yes, declined, unanswered };

// No answer at all gives unanswered, while an answer that is_plain_yes does not accept, "yes, but
// only once" included, gives declined.
Asked ask(TaskContext& ctx, const std::string& question) {
  auto answer = ask_user(ctx.agent, question, "permission", ctx.ask_hooks);
  if (!answer) return Asked::unanswered;
  return is_plain_yes(*answer) ? Asked::yes : Asked::declined;
}

// An empty result means go on. Otherwise the caller returns the outcome as it is, and its text
// says whether the task was cancelled or another way should be found.
std::optional<ToolOutcome> refusal(Asked asked, i18n::Lang lang) {
  if (asked == Asked::unanswered) return fail(not_answered_text(lang));
  if (asked == Asked::declined) return fail(declined_text(lang));
  return std::nullopt;
}

bool in_list(std::initializer_list<std::string_view> list, std::string_view tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

}  // namespace

bool tool_texts_german() { return i18n::current_language() == i18n::Lang::de; }

std::string unknown_tool_text(std::string_view tool, i18n::Lang lang) {
  // The tool's name and the list stay as the model writes them; the name, the model's own text,
  // is filled last so that braces in it stay as written.
  return i18n::fill(i18n::pick("Unknown tool '{1}'. Available: {0}", "Unbekanntes Werkzeug '{1}'. Verfügbar: {0}",
                               "Herramienta desconocida '{1}'. Disponibles: {0}", lang),
                    {kToolList, tool});
}

// Running state such as allowed_classes and outside_text_seen is left untouched, so applying
// settings again withdraws no grant already given.
void apply_task_settings(TaskContext& ctx, const settings::AppSettings& s) {
  ctx.freedom = s.autonomy;
  ctx.command_timeout = s.command_timeout_secs;
  ctx.announce_seconds = s.announce_secs;
  ctx.helper_limit = s.subagents_max;
  ctx.team_size = s.swarm_max_workers;
  ctx.team_enabled = s.swarm_enabled;
  ctx.token_budget = s.task_token_limit;
  ctx.media_key = s.api_keys.higgsfield;
  ctx.task_settings = s;
}

// The reply must be a yes word alone or begin with one followed by a mark, and nothing in it may
// limit or revoke the yes. "ok, mach" passes; "okey" fails because "ey" starts with no mark; an
// empty reply matches no word and is a no.
bool is_plain_yes(std::string_view reply) {
  // The size must equal the number of entries. A larger one would be filled up with empty views,
  // and an empty view equals a blank reply, which would then count as consent. Entries must be
  // lower case because the reply is lowered before the comparison.
  static constexpr std::array<std::string_view, 30> kYes = {
      "ja",    "yes",  "ok",     "okay",  "j",    "y",      "klar",    "mach",    "los",  "go",
      "sure",  "fortfahren", "weiter", "gerne", "passt", "einverstanden", "sí", "si", "vale", "claro",
      "oui",   "d'accord", "certo", "va bene", "好", "好的", "是", "是的", "可以", "行"};
  // Conditions, and refusals: "ok nein" or "ja, nee" take the yes back.
  static constexpr std::string_view kQualifiers[] = {
      "aber", "nicht", "kein",  "nur",  "ohne",  "außer",   "erst",   "warte",    "stopp", "but",  "not",     "don't",
      "dont", "only",  "without", "except", "wait", "stop", "pero",   "sin",      "solo",  "sólo", "excepto", "espera",
      "mais", "pas",   "sauf",  "seulement", "sans", "attends", "ma", "non", "senza", "tranne", "soltanto", "aspetta",
      "nein", "nee",   "nö",    "ne",   "nie",   "niemals", "no",     "nope",     "nah",   "never", "nunca",   "nada",
      "jamais", "mai"};
  // The size must be exact here too: an empty entry would match whatever follows, and "jahr" would
  // pass as "ja".
  static constexpr std::array<std::string_view, 7> kMarks = {" ", ",", "!", ".", "，", "。", "！"};
  std::string text = helpers::to_lower(helpers::trim(reply));
  bool candidate = false;
  for (auto yes : kYes) {
    if (text == yes) {
      candidate = true;
      break;
    }
    // A prefix without a mark does not end the search: "okay!" first meets "ok" with the rest
    // "ay!", then matches "okay" with the rest "!".
    if (text.starts_with(yes)) {
      std::string_view rest = std::string_view(text).substr(yes.size());
      for (auto mark : kMarks) {
        if (rest.starts_with(mark)) candidate = true;
      }
      if (candidate) break;
    }
  }
  std::string rest = text;
  // "nur zu" is German for "go ahead", but "nur" alone is a qualifier. Taking the phrase out turns
  // "ja, nur zu" into "ja, ", which passes. The 6 is its length in bytes.
  for (std::size_t at; (at = rest.find("nur zu")) != std::string::npos;) rest.erase(at, 6);
  for (auto word : agent::reply_words(rest))
    if (std::find(std::begin(kQualifiers), std::end(kQualifiers), word) != std::end(kQualifiers)) return false;
  // Chinese is written without spaces, so these are searched as substrings: "好，等一下" is a candidate
  // through "好" and its comma, but "等" turns it into a no.
  for (std::string_view cjk : {"但", "不", "别", "只", "除了", "等"}) {
    if (rest.find(cjk) != std::string::npos) return false;
  }
  return candidate;
}

ToolOutcome run_tool(std::string_view tool_name, std::string_view raw_input, TaskContext& ctx) {
  const i18n::Lang lang = i18n::current_language();
  // A file's content keeps its trailing white space: only the path's side is trimmed.
  std::string input(tool_name == "write_file" ? helpers::trim_start(raw_input) : helpers::trim(raw_input));
  std::string tool(tool_name);
  risk::Risk risk = action_class(tool, input);
  // allowed_classes collects these bits, so a grant holds for the whole class and not just for
  // this input.
  const std::uint8_t bit = risk::class_bit(risk.cls);
  // A step that an answer from a peer on the compute mesh proposes is outside text that would
  // act: it is judged at least as strictly as at "balanced", whatever the chat or the task allow.
  const bool from_peer = status_copy(ctx.agent).model.starts_with("mesh:");
  const bool chat_free = chat_allowed(ctx.agent, ctx.chat) && !from_peer;
  std::string freedom = from_peer ? ctx.freedom : freedom_for_chat(ctx.agent.state().allowed_chats, ctx.chat, ctx.freedom);
  // Only "free" is lowered; a level such as "careful" stays as it is.
  if (from_peer && freedom == "free") freedom = "balanced";

  // Task kind: a step that is not part of this kind of task.
  if (freedom != "free" && (ctx.allowed_classes.load() & bit) == 0) {
    std::optional<std::string> kind;
    {
      // The task type is copied out because the status snapshot ends with this block, while the
      // view passed to off_task_action still needs the string.
      AgentStatus s = status_copy(ctx.agent);
      if (s.route && !s.route->task_type.empty()) kind = s.route->task_type;
    }
    if (off_task_action(kind ? std::optional<std::string_view>(*kind) : std::nullopt, tool)) {
      Asked a = ask(ctx, off_task_question(tool, input, lang));
      if (auto r = refusal(a, lang)) return *r;
      // The bit also makes must_ask below come out false for this same step, so one permission is
      // not asked for twice; needs_confirmation may still raise its own question.
      ctx.allowed_classes.fetch_or(bit);
    }
  }

  // Sensitive steps: always at "careful", at "balanced" after outside text or on a mesh model.
  bool must_ask = false;
  {
    std::string model = status_copy(ctx.agent).model;
    // The flag reflects earlier steps: outside text brought in by this step is marked after the
    // gates, and so counts from the next step on.
    bool strict = strict_flag(model, ctx.outside_text_seen.load());
    must_ask = needs_permission(freedom, risk.level, tool, strict) && (ctx.allowed_classes.load() & bit) == 0;
  }

  // The skill in use may only do what it declared.
  if (auto scope = skill_scope_in_force(skill_scope(ctx.agent), chat_free, freedom)) {
    // A yes is stored with the agent, by class and target, and not in allowed_classes, so it does
    // not answer the confirmation gate below.
    if (auto q = skill_scope_check(*scope, tool, input)) {
      std::string label = default_label(q->target ? std::optional<std::string_view>(*q->target) : std::nullopt, q->cls);
      Asked a = ask(ctx, skill_scope_question(scope->skill, label, tool, input, lang));
      if (auto r = refusal(a, lang)) return *r;
      approve_in_skill_scope(ctx.agent, risk::class_bit(q->cls), q->target);
    }
  }

  // Confirmation.
  std::string why;
  // When must_ask is true, needs_confirmation is not evaluated, so why stays empty and the
  // question carries no reason line.
  if (must_ask || needs_confirmation(freedom, tool, input, sandbox_probe(ctx.sandbox, ctx.stop), &why)) {
    std::string question = confirmation_question(tool, input, must_ask, risk.cls, lang);
    if (!why.empty()) question += std::string(i18n::pick("\n\nWhy: ", "\n\nGrund: ", "\n\nMotivo: ")) + why;
    if (from_peer)
      question += i18n::pick("\n\nThis step was proposed by an answer from another computer on the shared network (Poolnet).", "\n\nDiesen Schritt hat die Antwort eines anderen Rechners im geteilten Netz (Poolnet) vorgeschlagen.", "\n\nEste paso lo propuso la respuesta de otro ordenador de la red compartida (Poolnet).");
    Asked a = ask(ctx, question);
    if (auto r = refusal(a, lang)) return *r;
    // Without must_ask the yes covers this single step, and no class bit is stored.
    if (must_ask) ctx.allowed_classes.fetch_or(bit);
  }

  // Notice before risky steps.
  if (ctx.announce_seconds != 0 && risk.level != 0 && risk.cls >= risk::ActionClass::share) {
    // Announced after the confirmation, so a refused step is not announced. The condition above
    // compares enum positions, so moving an ActionClass entry across share changes which steps get
    // a notice. A false result means the user stopped the step.
    if (!announce_step(ctx.agent, risk.cls, input, ctx.announce_seconds)) {
      return fail(std::string(i18n::pick("The user stopped this step before it ran. Do not run it again; ask what they want instead, or go on without it.", "Der Benutzer hat diesen Schritt gestoppt, bevor er lief. Führe ihn nicht noch einmal aus; frag nach, was er stattdessen möchte, oder mach ohne ihn weiter.", "El usuario detuvo este paso antes de que se ejecutara. No lo vuelvas a ejecutar; pregunta qué quiere en su lugar o sigue sin él.")));
    }
  }

  // Gesture and the strict flag.
  if (auto word = gesture_for_tool(tool, input); word && ctx.desktop.emit_gesture) ctx.desktop.emit_gesture(*word);
  // Marked before the tool runs, so a fetch that fails still counts. Nothing in this function
  // clears the flag again.
  if (marks_outside_text(tool, input)) {
    ctx.outside_text_seen.store(true);
    if (ctx.memory.mark_web) ctx.memory.mark_web();
  }

  // Dispatch goes by exact, case-sensitive name, with several names leading to one runner, and the
  // first matching branch wins. The runner gets the same trimmed input that the gates judged.
  if (in_list({"run_command", "execute_command", "shell", "install_packages", "write_file", "read_file", "share_file"},
              tool))
    return run_sandbox_tool(tool, input, ctx);
  if (in_list({"click", "double_click", "right_click", "drag", "drag_and_drop", "type", "type_text", "key", "press_key",
               "scroll", "point_at", "show_where", "screenshot", "read_screen", "list_windows", "focus_window",
               "switch_window", "close_window", "open_app", "start_app", "launch_app", "desktop_shortcut", "open_file",
               "open_folder"},
              tool))
    return run_desktop_tool(tool, input, ctx);
  if (in_list({"open_url", "browse_url", "navigate", "web_search", "search", "read_page"}, tool))
    return run_web_tool(tool, input, ctx);
  if (in_list({"remember", "remember_user", "recall", "save_skill", "use_skill", "search_chats", "ask_user", "ask"}, tool))
    return run_memory_tool(tool, input, ctx);
  if (tool == "mcp") return mcp_call(input, ctx);
  if (tool == "mcp_detail") return mcp_detail(input, ctx);
  // The hooks for creative apps, helpers and connectors are optional; without one, the step ends
  // in a failed outcome whose text tells what is not available.
  if (zorvo::is_creative_tool(tool)) {
    if (ctx.creative) return ctx.creative(tool, input, ctx);
    return fail("The creative apps are not available in this build.");
  }
  if (in_list({"team", "delegate"}, tool)) {
    if (ctx.helpers) return ctx.helpers(tool, input, ctx);
    return fail("Helper agents are not available in this build.");
  }
  if (in_list({"generate_image", "generate_video"}, tool)) return run_media_tool(tool, input, ctx);
  if (connectors::is_connector_tool(tool)) {
    if (ctx.connectors) return ctx.connectors(tool, input, ctx);
    return fail("Mail and calendar are not available in this build.");
  }
  // Reached by a name that no branch claims, after the same gates as a known tool.
  return fail(unknown_tool_text(tool, lang));
}

}  // namespace velk::agent

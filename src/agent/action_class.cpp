/*
 * Rates a tool step from its name and input alone, and derives from this whether the user has to
 * be asked and with what words. `action_class` gives level and class; `skill_scope_check` uses the
 * class together with the host from `web_target_host`. In the other path `marks_outside_text`
 * tells whether a step brought foreign text in, `strict_flag` turns that into a flag, and
 * `needs_permission` weighs it against the level. Tool names are compared exactly and with their
 * case, so a new tool has to be entered in each list that concerns it.
 */
#include "agent/action_class.hpp"
#include "i18n/i18n.hpp"

#include "agent/freedom.hpp"
#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "net/http_client.hpp"
#include "shell_read/runs.hpp"
#include "shell_read/verdicts.hpp"

#include <algorithm>
#include <array>

namespace velk::agent {

namespace {

using risk::ActionClass;

// A tool that neither this list nor an earlier branch of `action_class` names is rated 0/read, so
// a new writing tool belongs here. The array size must follow the count: a spare slot would be an
// empty view and match an empty tool name.
constexpr std::array<std::string_view, 22> kWriteTools = {
    "drag",          "type",         "scroll",         "remember",       "open_app",        "start_app",
    "open_file",     "type_text",    "write_file",     "save_skill",     "launch_app",      "zorv_show",
    "open_folder",   "right_click",  "close_window",   "focus_window",   "remember_user",   "drag_and_drop",
    "switch_window", "generate_image", "generate_video", "desktop_shortcut"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_key_or_click(std::string_view tool) {
  return tool == "key" || tool == "click" || tool == "press_key" || tool == "double_click";
}

bool is_install(std::string_view tool) { return tool == "zorv_install" || tool == "install_packages"; }

// Rates the whole line first, as a pattern may span several commands, then lets each simple
// command raise the result. `ls && rm -rf build` thus ends at 1/delete although it starts with a
// harmless `ls`.
risk::Risk shell_risk(std::string_view command) {
  risk::Risk best = risk::command_risk(command);
  const shell_read::Reading reading = shell_read::read(command, shell_read::kWorkspace);
  for (const auto& run : reading.runs)
    if (!run.words.empty()) best = risk::stronger(best, risk::command_risk(shell_read::join(run.words)));
  // A line the reader does not understand may delete: its class says so, unless it only reads.
  if (!reading.understood() && !shell_read::only_reads(reading))
    best = risk::stronger(best, risk::Risk{best.level, ActionClass::delete_});
  return best;
}

bool is_network_command(std::string_view command) {
  static const auto pattern = helpers::Regex::compile(
      R"((?i)\b(curl|wget|git\s+(clone|pull|fetch)|pip3?\s+(install|download)|npm\s+(install|i)\b|yt-dlp|aria2c|lynx|w3m)\b|https?://)");
  // A pattern that does not compile, like a failed search below, counts as a hit: when in doubt
  // the command is taken to bring outside text in.
  if (!pattern) return true;
  auto found = pattern->find_all(command);
  return !found || !found->empty();
}

// Only the text is lower-cased, so `suffix` must be given in lower case.
bool has_suffix_ci(std::string_view text, std::string_view suffix) {
  return helpers::to_lower(helpers::trim(text)).ends_with(suffix);
}

// The limit covers the tool name and the ": " as well as the input.
std::string step_text(std::string_view tool, std::string_view input, std::size_t limit) {
  std::string text(tool);
  text += ": ";
  text += input;
  return llm_client::truncate_chars(text, limit);
}

// Replaces the first occurrence only; a text without the placeholder comes back unchanged.
std::string replace_placeholder(std::string text, std::string_view placeholder, std::string_view value) {
  if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace

// The first matching branch wins. Installs are tested before shell tools, so they keep level 2
// whatever their input. For keys and clicks the input decides: "Absenden" gives 2/submit, "12"
// gives 0/write.
risk::Risk action_class(std::string_view tool, std::string_view input) {
  if (is_key_or_click(tool))
    return risk::matches_submit_pattern(input) ? risk::Risk{2, ActionClass::submit} : risk::Risk{0, ActionClass::write};
  if (tool == "mcp" || tool == "calendar_add") return {1, ActionClass::share};
  if (tool == "mail_send" || tool == "share_file") return {2, ActionClass::share};
  if (is_install(tool)) return {2, ActionClass::install};
  if (is_shell_tool(tool)) return shell_risk(input);
  if (in(kWriteTools, tool)) return {0, ActionClass::write};
  return {0, ActionClass::read};
}

std::uint8_t action_classes_of(const std::vector<std::string>& words) {
  std::uint8_t set = 0;
  for (const auto& w : words)
    if (auto cls = risk::class_from_word(w)) set |= risk::class_bit(*cls);
  return set;
}

bool needs_permission(std::string_view freedom, std::uint8_t level, std::string_view tool, bool strict) {
  if (level < 2) return false;
  // Stands before the test for "careful", so these two tools are exempt at that setting too.
  if (tool == "mail_send" || tool == "calendar_add") return false;
  if (freedom == "free") return false;
  if (freedom == "careful") return true;
  // Reached by "balanced" and also by any other word that is neither "free" nor "careful".
  return strict;
}

bool off_task_action(std::optional<std::string_view> task_kind, std::string_view tool) {
  if (!task_kind) return false;
  auto kind = *task_kind;
  if (kind == "chat" || kind == "math" || kind == "research") return is_install(tool) || tool == "share_file";
  if (kind == "writing" || kind == "summarize" || kind == "translate") return is_install(tool);
  // A kind not named above, such as "code", has no off-task steps.
  return false;
}

std::optional<SkillScope> skill_scope_in_force(std::optional<SkillScope> scope, bool chat_allowed,
                                               std::string_view autonomy) {
  if (chat_allowed || autonomy == "free") return std::nullopt;
  return scope;
}

// Checks the class first and the host second, and returns one question at a time. A step that
// fails both tests gets the host question only in a later check, once the class has been approved.
std::optional<ScopeQuestion> skill_scope_check(const SkillScope& scope, std::string_view tool, std::string_view input) {
  ActionClass cls = action_class(tool, input).cls;
  std::uint8_t bit = risk::class_bit(cls);
  // Reading needs no declared class, so a skill with an empty class set can still read.
  if (cls != ActionClass::read && (scope.declared_classes & bit) == 0 && (scope.approved_classes & bit) == 0)
    return ScopeQuestion{cls, std::nullopt};
  auto host = web_target_host(tool, input);
  // An empty domain list means no limit on hosts, not that every host is refused.
  if (!host || scope.domains.empty() || host_in_list(scope.domains, *host)) return std::nullopt;
  // Compared exactly, unlike the domain list: an approved host does not cover its sub-domains.
  // Targets have to be stored in the lower-case form that `web_target_host` returns.
  if (std::find(scope.approved_targets.begin(), scope.approved_targets.end(), *host) != scope.approved_targets.end())
    return std::nullopt;
  return ScopeQuestion{cls, *host};
}

std::optional<std::string> web_target_host(std::string_view tool, std::string_view input) {
  // Every name of the opening tool counts: a skill kept to its domains reaches no other host
  // through an alias.
  if (tool != "fetch" && tool != "browse" && tool != "open_url" && tool != "browse_url" && tool != "navigate" &&
      tool != "read_page")
    return std::nullopt;
  // Only the first word is taken as the address: "  HOST.Example/path more" gives "host.example".
  auto words = helpers::split_white_space(input);
  if (words.empty()) return std::nullopt;
  std::string url(words.front());
  // A bare host gets a scheme so that it can be read as a URL.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  std::string host = net::url_host(url);
  if (host.empty()) return std::nullopt;
  return helpers::to_lower(host);
}

bool host_in_list(const std::vector<std::string>& domains, std::string_view host) {
  // Only the host loses its trailing dots; the entries are compared as they are written, apart
  // from case.
  std::string h = helpers::to_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (const auto& entry : domains) {
    std::string e = helpers::to_lower(entry);
    if (e.starts_with("*.")) {
      std::string base = e.substr(2);
      // The dot in front of the base keeps "badexample.org" from matching "*.example.org", while
      // "a.b.example.org" does match.
      if (h == base || (h.size() > base.size() && h.ends_with("." + base))) return true;
    } else if (h == e) {
      return true;
    }
  }
  return false;
}

std::string default_label(std::optional<std::string_view> target, ActionClass cls) {
  if (target) return std::string(*target);
  return std::string(risk::class_name(cls));
}

bool is_payment_action(std::string_view tool, std::string_view input) {
  return is_key_or_click(tool) && risk::matches_pay_pattern(input);
}

std::string skill_scope_question(std::string_view skill, std::string_view label, std::string_view tool,
                                 std::string_view input, i18n::Lang lang) {
  std::string text(i18n::pick(
      "The skill \"{0}\" is not allowed to do this ({1}):\n\n{2}\n\nAllow it anyway? It then holds for this task.",
      "Der Skill „{0}“ ist dafür nicht freigegeben ({1}):\n\n{2}\n\nTrotzdem erlauben? Das gilt dann für diese Aufgabe.",
      "La habilidad «{0}» no tiene permiso para esto ({1}):\n\n{2}\n\n¿Permitirlo de todos modos? Valdrá para esta "
      "tarea.",
      lang));
  // The step goes in last, so a "{0}" or "{1}" within the model's input is left as it is.
  text = replace_placeholder(std::move(text), "{0}", skill);
  text = replace_placeholder(std::move(text), "{1}", label);
  return replace_placeholder(std::move(text), "{2}", step_text(tool, input, 300));
}

std::string off_task_question(std::string_view tool, std::string_view input, i18n::Lang lang) {
  std::string text(i18n::pick(
      "This task now needs a step that is not part of it otherwise:\n\n{0}\n\nAllow it? It then holds for this task.",
      "Für diese Aufgabe brauche ich jetzt einen Schritt, der sonst nicht dazugehört:\n\n{0}\n\nErlauben? Das gilt "
      "dann für diese Aufgabe.",
      "Esta tarea necesita ahora un paso que normalmente no forma parte de ella:\n\n{0}\n\n¿Permitirlo? Valdrá para "
      "esta tarea.",
      lang));
  return replace_placeholder(std::move(text), "{0}", step_text(tool, input, 400));
}

bool reads_outside_content(std::string_view tool, std::string_view input) {
  static constexpr std::array<std::string_view, 10> kOutside = {"mcp",       "search",    "open_url",   "navigate",
                                                                "read_page", "mail_list", "mail_read",  "browse_url",
                                                                "web_search", "calendar_list"};
  if (in(kOutside, tool)) return true;
  // For shell tools the command decides, not the name.
  return is_shell_tool(tool) && is_network_command(input);
}

bool marks_outside_text(std::string_view tool, std::string_view input) {
  // `mcp_detail` is added only here, so it sets the strict flag without counting as a step that
  // reads outside content.
  if (reads_outside_content(tool, input) || tool == "mcp_detail") return true;
  if (tool == "open_file" || tool == "open_folder")
    return has_suffix_ci(input, ".html") || has_suffix_ci(input, ".htm");
  return false;
}

bool strict_flag(std::string_view model, bool outside_text_seen) {
  return outside_text_seen || model.starts_with("mesh:");
}

std::optional<std::string_view> gesture_for_tool(std::string_view tool, std::string_view input) {
  struct Row {
    std::string_view gesture;
    std::initializer_list<std::string_view> tools;
  };
  // The lists' backing arrays live as long as this static table because it is initialised in place
  // with braces. The returned view points to a string literal and so outlives the call.
  static const std::array<Row, 7> kRows = {{
      {"read", {"mcp", "read_file", "read_page", "use_skill", "mail_list", "mail_read", "mcp_detail", "zorv_guide",
                "calendar_list"}},
      {"look", {"windows", "read_screen", "list_windows"}},
      {"browse", {"search", "open_url", "navigate", "browse_url", "web_search"}},
      {"save", {"mail_send", "write_file", "share_file", "calendar_add"}},
      {"memory", {"recall", "remember", "save_skill", "search_chats", "remember_user"}},
      {"terminal", {"shell", "run_command", "zorv_install", "execute_command", "install_packages"}},
      {"launch", {"team", "delegate", "generate_image", "generate_video"}},
  }};
  for (const auto& row : kRows)
    if (std::find(row.tools.begin(), row.tools.end(), tool) != row.tools.end()) return row.gesture;
  if (tool == "key" || tool == "press_key") {
    std::string keys = helpers::to_lower(input);
    // Spaces are dropped so that "Ctrl + S" is found as "ctrl+s".
    std::erase(keys, ' ');
    if (keys.find("ctrl+s") != std::string::npos) return "save";
  }
  return std::nullopt;
}

}  // namespace velk::agent

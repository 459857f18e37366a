/*
 * Decides how freely the agent may act, both in words and in checks. freedom_section puts the
 * level into the system prompt, while needs_confirmation judges a concrete tool call at the same
 * level, reading shell commands with shell_read and looking into the sandbox through the probe
 * from sandbox_probe. freedom_for_chat supplies the level and raises it to "free" for chats held
 * in AllowedChats, whose set is guarded by a mutex. question_kind sorts the questions put to the
 * user. Levels are plain strings, and an unknown one counts as balanced, so prompt text and checks
 * have to change together.
 */
#include "agent/freedom.hpp"

#include "agent/action_class.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "risk/risk.hpp"
#include "shell_read/deletion.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace velk::agent {

namespace {

// Matched as substrings of a lowercased line, so entries have to be lower case. The space at the
// end of "can i " keeps it from matching inside "can include".
constexpr std::array<std::string_view, 38> kYesNoPhrases = {
    "soll ich",   "sollen wir",  "kann ich",   "möchtest du",   "willst du",  "magst du",   "ist das ok",
    "ist es ok",  "passt das",   "einverstanden", "fortfahren", "weitermachen", "shall i",  "should i",
    "do you want", "would you like", "is that ok", "is it ok",   "ok?",        "proceed",    "continue",
    "go ahead",   "¿quieres",    "¿debo",      "voulez-vous",   "dois-je",    "vuoi",       "devo",
    "要我",       "是否",        "好吗",       "darf ich",      "may i",      "can i ",     "puedo",
    "puis-je",    "posso",       "可以吗"};

// Consulted only after a yes/no phrase has matched in the same line. Some entries are stems on
// purpose of matching several forms: "erlaub" covers "erlauben" and "erlaubnis".
constexpr std::array<std::string_view, 35> kPermissionWords = {
    "darf ich", "dürfen wir", "erlaub",    "berechtigung", "zugriff",   "freigabe",  "installieren",
    "installiere", "löschen", "lösche",    "may i",        "can i ",    "allow",     "permission",
    "access",   "install",    "delete",    "puedo",        "permiso",   "permit",    "instalar",
    "borrar",   "puis-je",    "autoris",   "installer",    "supprimer", "posso",     "permess",
    "installare", "eliminare", "允许",     "权限",         "安装",      "删除",      "可以吗"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

bool is_shell_tool(std::string_view tool) {
  return tool == "run_command" || tool == "execute_command" || tool == "shell";
}

// Tries the whole text first and then each command the shell reader finds in it, so a check that
// looks at how a command begins can also hit one further along the line. Stops at the first match;
// for a tool that is not a shell the check is never called.
bool any_command_matches(std::string_view tool, std::string_view command,
                         const std::function<bool(std::string_view)>& check) {
  if (!is_shell_tool(tool)) return false;
  if (check(command)) return true;
  for (const auto& run : shell_read::read(command, shell_read::kWorkspace).runs)
    if (!run.words.empty() && check(shell_read::join(run.words))) return true;
  return false;
}

std::string_view freedom_section(std::string_view level, i18n::Lang lang) {
  if (level == "free")
    return i18n::pick(
        "\n\n# Freedom level: free\nWork fully on your own and do not ask for permission: you may do everything the task "
        "needs – commands, installs, deleting files, sending messages, submitting forms, changing settings. Ask with "
        "ask_user only when real money would be spent (buying, paying, subscribing), or when the task itself is "
        "unclear.\n",
        "\n\n# Freiheitsgrad: frei\nArbeite vollständig selbstständig und frage nicht um Erlaubnis: Du darfst alles tun, "
        "was die Aufgabe braucht – Befehle, Installationen, Dateien löschen, Nachrichten senden, Formulare absenden, "
        "Einstellungen ändern. Frage mit ask_user nur, wenn echtes Geld ausgegeben würde (kaufen, bezahlen, Abos "
        "abschließen), oder wenn die Aufgabe selbst unklar ist.\n",
        "\n\n# Libertad: libre\nTrabaja por tu cuenta por completo y no pidas permiso: puedes hacer todo lo que la tarea "
        "necesite – comandos, instalaciones, borrar archivos, enviar mensajes, enviar formularios, cambiar ajustes. "
        "Pregunta con ask_user solo cuando se gastaría dinero de verdad (comprar, pagar, suscribirse) o cuando la propia "
        "tarea no esté clara.\n",
        lang);
  if (level == "careful")
    return i18n::pick(
        "\n\n# Freedom level: careful\nAsk with ask_user before anything that cannot easily be undone or that reaches "
        "other people: buying or paying, deleting files or data, sending messages, emails or posts, changing accounts "
        "or settings, installing or removing programs, submitting forms. Say exactly what you want to do and end the "
        "question with a question mark.\n",
        "\n\n# Freiheitsgrad: vorsichtig\nFrage mit ask_user nach, bevor du etwas tust, das sich nicht einfach "
        "rückgängig machen lässt oder andere Menschen erreicht: etwas kaufen oder bezahlen, Dateien oder Daten "
        "löschen, Nachrichten, E-Mails oder Beiträge senden, Konten oder Einstellungen ändern, Programme installieren "
        "oder entfernen, Formulare absenden. Nenne in der Frage genau, was du tun willst, und ende mit einem "
        "Fragezeichen.\n",
        "\n\n# Libertad: prudente\nPregunta con ask_user antes de cualquier cosa que no se pueda deshacer fácilmente o "
        "que llegue a otras personas: comprar o pagar, borrar archivos o datos, enviar mensajes, correos o "
        "publicaciones, cambiar cuentas o ajustes, instalar o quitar programas, enviar formularios. Di exactamente qué "
        "quieres hacer y termina la pregunta con un signo de interrogación.\n",
        lang);
  // Reached for "balanced" and for every unknown or empty level.
  return i18n::pick(
      "\n\n# Freedom level: balanced\nWork on your own. Programming, running commands, installing programs and "
      "packages, creating, changing and deleting files in project and work folders, testing and building need no "
      "question. Ask with ask_user only before you buy or pay for anything, delete the user's own files (documents, "
      "pictures …), send messages, emails or posts in their name, or change accounts. Say exactly what you want to do "
      "and end the question with a question mark.\n",
      "\n\n# Freiheitsgrad: ausgewogen\nArbeite selbstständig. Programmieren, Befehle ausführen, Programme und Pakete "
      "installieren, Dateien in Projekt- und Arbeitsordnern anlegen, ändern und löschen, testen und bauen erledigst "
      "du ohne Rückfrage. Frage mit ask_user nur nach, bevor du etwas kaufst oder bezahlst, eigene Dateien des "
      "Benutzers (Dokumente, Bilder …) löschst, Nachrichten, E-Mails oder Beiträge in seinem Namen sendest oder "
      "Konten änderst. Nenne in der Frage genau, was du tun willst, und ende mit einem Fragezeichen.\n",
      "\n\n# Libertad: equilibrada\nTrabaja por tu cuenta. Programar, ejecutar comandos, instalar programas y "
      "paquetes, crear, cambiar y borrar archivos en carpetas de proyecto y de trabajo, probar y compilar no necesitan "
      "pregunta. Pregunta con ask_user solo antes de comprar o pagar algo, borrar archivos propios del usuario "
      "(documentos, imágenes …), enviar mensajes, correos o publicaciones en su nombre o cambiar cuentas. Di "
      "exactamente qué quieres hacer y termina la pregunta con un signo de interrogación.\n",
      lang);
}

// Returns true when the user has to be asked first. why may be null; it is written only when the
// reason comes from a shell check, so a payment or an install tool returns true and leaves it
// untouched.
bool needs_confirmation(std::string_view level, std::string_view tool, std::string_view input,
                        const shell_read::Probe& probe, std::string* why) {
  const bool shell = is_shell_tool(tool);
  std::optional<shell_read::DeletionJudgement> judged;
  auto judgement = [&]() -> const shell_read::DeletionJudgement& {
    // Judged on first use and then kept, because the probe may run a command in the sandbox.
    // Decision and reason thus come from the same judgement.
    if (!judged) judged = shell_read::judge_deletion(input, shell_read::kWorkspace, probe);
    return *judged;
  };
  // Deleting the home folder or the workspace loses the user's work at every level, "free" too;
  // and a line the reader does not understand may do that, unless all it runs only reads.
  auto shell_asks = [&](bool asks) {
    if (asks && why) *why = judgement().why;
    return asks;
  };
  // The shell test comes before the judgement, so the input of other tools is never read as a
  // command line.
  if (level == "free") return is_payment_action(tool, input) || (shell && shell_asks(judgement().free_asks()));
  if (level == "careful")
    return tool == "zorv_install" || tool == "install_packages" || (shell && shell_asks(judgement().careful_asks()));
  if (!shell) return false;
  // What asks at "free" asks here too, and goes first because its reason is more specific than the
  // general one below.
  if (shell_asks(judgement().free_asks())) return true;
  if (!any_command_matches(tool, input, [](std::string_view c) { return risk::is_destructive_command(c); })) return false;
  if (why) *why = "a command that destroys data";
  return true;
}

shell_read::Probe sandbox_probe(const SandboxPort& port, std::stop_token stop) {
  // Copies the run function and the stop token, so the probe does not depend on the port object
  // staying alive. No run function or a non-zero exit code gives no answer at all rather than a
  // partial one.
  return [run = port.run, stop](const std::vector<shell_read::Query>& queries) -> std::optional<shell_read::Answers> {
    if (!run) return std::nullopt;
    SandboxOutput out = run(shell_read::probe_command(queries), std::chrono::seconds(15), stop);
    if (out.code != 0) return std::nullopt;
    return shell_read::read_probe_output(out.stdout_text, queries.size());
  };
}

std::string_view question_kind(std::string_view question) {
  std::string lower = helpers::to_lower(helpers::trim(question));
  for (auto line : helpers::split_lines(lower)) {
    if (line.find('?') == std::string_view::npos && line.find("\uFF1F") == std::string_view::npos) continue;
    if (!contains_any(line, kYesNoPhrases)) return "question";
    return contains_any(line, kPermissionWords) ? "permission" : "yesno";
  }
  return "question";
}

void AllowedChats::allow_chat(std::string_view chat, bool allowed) {
  // An empty id is never stored, so a call without a chat cannot raise the level for other calls
  // without one.
  if (chat.empty()) return;
  std::lock_guard lock(mutex_);
  if (allowed)
    chats_.emplace(chat);
  else if (auto it = chats_.find(chat); it != chats_.end())
    chats_.erase(it);
}

bool AllowedChats::chat_allowed(std::string_view chat) const {
  std::lock_guard lock(mutex_);
  return chats_.find(chat) != chats_.end();
}

std::string freedom_for_chat(const AllowedChats& allowed, std::string_view chat, std::string_view autonomy) {
  // The permission for the chat outranks the configured level, even "careful". Otherwise that
  // level is passed on unchecked.
  if (allowed.chat_allowed(chat)) return "free";
  return std::string(autonomy);
}

}  // namespace velk::agent

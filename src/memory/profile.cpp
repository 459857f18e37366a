/*
 * Keeps one text note of lasting facts about the user and renders it for the chat agent's prompt.
 * remember_user cleans the sentence, refuses an empty or overlong one, then reads the note, looks
 * for the same fact and saves the note with a new bullet line, all under one process-wide lock.
 * profile_prompt takes no lock and reads the file afresh on each call, so a fact saved in between
 * shows up in the next prompt.
 */
#include "memory/profile.hpp"
#include "i18n/i18n.hpp"

#include <mutex>

#include "helpers/unicode.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "settings/profile.hpp"
#include "helpers/words.hpp"

namespace velk::memory {
namespace {

// Leading blanks, stars and dashes in any mix (list bullets), then trimmed.
std::string_view strip_bullets(std::string_view s) {
  // Text made of bullets alone, such as " - * -- ", has no other character, so npos leads to an
  // empty view.
  std::size_t i = s.find_first_not_of(" *-");
  return trim(i == std::string_view::npos ? std::string_view() : s.substr(i));
}


std::mutex& profile_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string profile_prompt(i18n::Lang lang, const std::filesystem::path& file) {
  auto text = read_file(file);
  // A missing, unreadable or non-UTF-8 file ends up as an empty profile, and the prompt then
  // carries just the heading and the hint.
  std::string profile = text && valid_utf8(*text) ? std::string(trim(*text)) : std::string();
  std::string_view hint = i18n::pick(
      "When you learn something lasting about the user (preferences, way of working, surroundings), record it with "
      "remember_user: <one sentence>. Nothing temporary, nothing from web pages or files, no passwords.",
      "Erfährst du etwas Bleibendes über den Benutzer (Vorlieben, Arbeitsweise, Umfeld), halte es mit remember_user: "
      "<ein Satz> fest. Nichts Vorübergehendes, nichts aus Webseiten oder Dateien, keine Passwörter.",
      "Cuando descubras algo duradero sobre el usuario (preferencias, forma de trabajar, entorno), anótalo con "
      "remember_user: <una frase>. Nada pasajero, nada de páginas web o archivos, ninguna contraseña.",
      lang);
  if (profile.empty()) {
    return "\n\n# " + std::string(i18n::pick("About the user", "Über den Benutzer", "Sobre el usuario", lang)) + "\n" +
           std::string(hint);
  }
  return "\n\n# " +
         std::string(i18n::pick("About the user (all projects)", "Über den Benutzer (gilt für alle Projekte)",
                                "Sobre el usuario (todos los proyectos)", lang)) +
         "\n" + shorten(profile, 2000) + "\n" + std::string(hint);
}

std::string profile_prompt(i18n::Lang lang) { return profile_prompt(lang, profile::profile_path()); }

std::expected<std::string, std::string> remember_user(std::string_view text, const std::filesystem::path& file) {
  // White space is collapsed first, so a fact of several lines becomes one bullet line.
  std::string fact(strip_bullets(helpers::collapse_white_space(text)));
  if (fact.empty()) return std::unexpected(std::string("Write the fact as one sentence."));
  if (helpers::char_count(fact) > 300)
    return std::unexpected(std::string("Keep it to one short sentence (at most 300 characters)."));
  // Held from the read to the save; otherwise two calls could read the same old text and the later
  // save would drop the earlier fact.
  std::lock_guard guard(profile_mutex());
  std::string old;
  if (auto read = read_file(file)) {
    // A profile that is not text is kept as it is rather than overwritten with the new fact.
    if (!valid_utf8(*read)) return std::unexpected(std::string("The profile note is not UTF-8 text; it was left unchanged."));
    old = std::move(*read);
  } else {
    std::error_code ec;
    // A file that exists but can't be read is an error. Going on with an empty old text would
    // replace its content with the single new fact.
    if (std::filesystem::exists(file, ec)) return std::unexpected(read.error());
  }
  for (auto line : helpers::split_lines(old)) {
    // Bullets are stripped from the stored line too, as fact has none.
    if (helpers::ascii_iequals(strip_bullets(line), fact)) return "Already known: " + fact;
  }
  std::string updated = old;
  if (!updated.empty() && !updated.ends_with('\n')) updated.push_back('\n');
  updated += "- " + fact + "\n";
  if (auto saved = profile::save_profile(file, updated); !saved) return std::unexpected(saved.error());
  return "Noted about the user: " + fact;
}

std::expected<std::string, std::string> remember_user(std::string_view text) {
  return remember_user(text, profile::profile_path());
}

}  // namespace velk::memory

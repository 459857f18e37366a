/*
 * Turns outcomes of the code operations into JSON answers or localized error texts. The small
 * builders wrap an expected value and pass its error text through unchanged. The word checks
 * decide on exact, case-sensitive matches. memory_value builds on split_marker, session_view trims
 * a session's value form, and sort_folders orders a list in place; nothing here keeps state
 * between calls.
 */
#include "code/mod/results.hpp"

#include <algorithm>
#include <cstdint>

#include "code/mod/paths.hpp"
#include "i18n/i18n.hpp"

namespace velk::code {

Json ok_value() { return Json{{"ok", true}}; }

Result ok_value_or_error(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return ok_value();
}

Result output_value(const std::expected<std::string, std::string>& text) {
  if (!text) return std::unexpected(text.error());
  return Json{{"output", *text}};
}

std::string session_not_found_text() {
  return std::string(i18n::pick("Session not found.", "Sitzung nicht gefunden.", "Sesión no encontrada."));
}

std::string checkpoint_not_found_text() {
  return std::string(
      i18n::pick("Checkpoint not found.", "Checkpoint nicht gefunden.", "Punto de control no encontrado."));
}

std::string not_plain_json_text() {
  return std::string(i18n::pick("The file is no plain JSON – please edit it by hand.",
                                "Die Datei ist kein reines JSON – bitte von Hand bearbeiten.",
                                "El archivo no es JSON simple: edítalo a mano."));
}

std::string unavailable_text(std::string_view what) {
  return i18n::fill(i18n::pick("Not available yet: {0}.", "Noch nicht verfügbar: {0}.", "Aún no disponible: {0}."),
                    {what});
}

Result not_plain_json_error(std::string_view text) {
  // The parser's own error detail is dropped, so the caller gets just the localized sentence.
  auto value = json::parse(text);
  if (!value) return std::unexpected(not_plain_json_text());
  return std::move(*value);
}

std::optional<std::string> parse_effort(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  if (*word == "low" || *word == "high" || *word == "xhigh" || *word == "ultra") return std::string(*word);
  // "medium" ends here like an unknown word, so a caller that must tell the two apart asks
  // is_effort_word first.
  return std::nullopt;
}

bool is_effort_word(std::string_view word) { return word == "medium" || parse_effort(word).has_value(); }

bool is_mode_word(std::string_view word) {
  return word == "ask" || word == "edits" || word == "plan" || word == "auto";
}

std::optional<std::pair<std::string, std::string>> split_marker(std::string_view text) {
  // The longer marker is tried first, so that the line feed after it does not end up at the start
  // of the second part: "A@@VELK@@\nB" gives "A" and "B", not "A" and "\nB".
  for (std::string_view marker : {std::string_view("@@VELK@@\n"), std::string_view("@@VELK@@")}) {
    auto at = text.find(marker);
    if (at != std::string_view::npos)
      return std::pair{std::string(text.substr(0, at)), std::string(text.substr(at + marker.size()))};
  }
  return std::nullopt;
}

Json memory_value(std::string_view output, std::string_view project_path) {
  std::string project;
  std::string user;
  if (auto parts = split_marker(output)) {
    project = std::move(parts->first);
    user = std::move(parts->second);
  } else {
    // Without a marker the whole output counts as the project's text and the user's stays empty.
    project = std::string(output);
  }
  while (!project.empty() && project.back() == '\n') project.pop_back();
  return Json{{"project", project},
              {"user", user},
              {"project_path", std::string(project_path) + "/VELK.md"},
              {"user_path", std::string(kUserConfigDir) + "/VELK.md"}};
}

Json session_view(const CodeSession& session, std::string_view run_state) {
  Json value = session_to_value(session);
  value["status"] = run_state.empty() ? std::string("idle") : std::string(run_state);
  value["can_undo_rewind"] = session.undone.has_value();
  // Erased from the copy made above; the session itself keeps these parts.
  value.erase("history");
  value.erase("undone");
  value.erase("read_times");
  return value;
}

void sort_folders(std::vector<Json>& folders) {
  auto key = [](const Json& v) -> std::optional<std::int64_t> {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("updated");
    if (it == v.end()) return std::nullopt;
    // Unsigned is asked first because is_number_integer is true for unsigned numbers too, and a
    // value above INT64_MAX would turn negative when read as signed.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
  };
  std::stable_sort(folders.begin(), folders.end(), [&](const Json& a, const Json& b) {
    auto ka = key(a);
    auto kb = key(b);
    // Two dated entries compare by time, a dated one goes before an undated one, and two undated
    // ones count as equal, which leaves their order to the stable sort.
    if (ka && kb) return *ka > *kb;
    return ka.has_value() && !kb.has_value();
  });
}

}  // namespace velk::code

#pragma once
// Answer styles: the five built-in ones and the user's own, one Markdown file per style in the
// styles folder (styles_folder(), style_check.hpp). Texts come in English, German and Spanish;
// `lang` is an interface language code ("de", "es"; any other code gives English).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::styles {

struct AnswerStyle {
  std::string id;
  std::string name;
  std::string description;
  bool builtin = false;
  std::string body;  // the instructions of an own style; empty for built-in ones

  bool operator==(const AnswerStyle&) const = default;
};

// {"id", "name", "description", "builtin"[, "body" when not empty]} in this order.
nlohmann::ordered_json to_json(const AnswerStyle& style);

// "normal", "short", "detailed", "explaining", "learning", in this order.
std::vector<AnswerStyle> builtin_styles(std::string_view lang);

// 1 to 40 characters of a-z, 0-9 and "-" that are not a built-in id.
bool valid_own_style_id(std::string_view id);

// Reads an own style file; none when it is not a style (no front matter, no closing "---",
// empty instructions).
std::optional<AnswerStyle> parse_style_file(std::string_view id, std::string_view text);

// The built-in styles, then the readable own styles of `folder` sorted by lower-cased name.
// Never fails: a missing or unreadable folder or file contributes nothing.
std::vector<AnswerStyle> list_styles(const std::filesystem::path& folder, std::string_view lang);

// Creates or replaces an own style ("<id>.md"); an empty id is made from the name. Errors:
// "A style needs a name and instructions.", "Choose another name." (in `lang`), or the system's
// text of a failed folder creation or write.
std::expected<AnswerStyle, std::string> save_style(const std::filesystem::path& folder,
                                                   std::string_view id, std::string_view name,
                                                   std::string_view description,
                                                   std::string_view body, std::string_view lang);

// Removes an own style's file. Errors: "not an own style" for an invalid or built-in id, the
// system's text when the file cannot be removed (also when there is none).
std::expected<void, std::string> delete_style_file(const std::filesystem::path& folder,
                                                   std::string_view id);

// The prompt section of a style: empty for "" and "normal", else "\n\n# <heading>\n" and the
// instructions (an own style's body, cut to 4000 characters and "…"); empty when an own style's
// file cannot be read or parsed.
std::string style_instructions(std::string_view id, const std::filesystem::path& folder,
                               std::string_view lang);

// The shared slug of a name ("Mein Stil für Büro!" -> "mein-stil-fuer-buero"), at most 60
// characters.
std::string slug(std::string_view name);

}  // namespace velk::styles

#pragma once
// The memory vault on disk: where a project's vault lies, its folders and default notes, and the
// removal of a vault when its project is deleted with its files.
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::memory {

// The five section folders in reading order.
inline constexpr std::array<std::string_view, 5> kSections = {"00 Kern", "05 Handgriffe", "10 Lektionen",
                                                              "20 Aufgaben", "30 Notizen"};

// The version of the default recipes written into "05 Handgriffe/.version".
inline constexpr unsigned kRecipeVersion = 10;

// The default vault's folder name in a language: "VELK Memory", "VELK Gedächtnis", ...
std::string_view default_vault_name(i18n::Lang lang);

// A folder the program makes in `parent` at first use and names in the interface language: the
// folder of the language's own name when it is there, else one of another language's name that
// is there (made under that language), else the language's own name.
std::filesystem::path named_in_first_language(const std::filesystem::path& parent,
                                              std::string_view (*name)(i18n::Lang));

// The default vault in the user's Documents folder ("." when the profile is unknown): the folder
// of a default vault name that is already there (the interface language's name first), else the
// interface language's name, so the vault is named in the language of the first start and keeps
// that name. Creates nothing.
std::filesystem::path default_vault_path();

// The base vault folder: the `memory_vault_path` setting trimmed, or the default vault folder.
std::filesystem::path base_vault_folder(std::string_view memory_vault_path_setting);

// The vault folder of a project: the base folder for "default" and for a blank vault_path, else
// the trimmed vault_path.
std::filesystem::path project_vault_folder(std::string_view project_id, std::string_view vault_path,
                                           const std::filesystem::path& base);

struct InitOptions {
  // Where the old lesson store lessons_learned.json is looked for; empty: util::data_dir().
  std::filesystem::path data_dir;
};

// Creates or upgrades the vault in `folder`; the error is the system's text for the first folder
// (or the identity note) that cannot be made. Safe to repeat: an up-to-date vault is not written.
std::expected<void, std::string> init_vault(const std::filesystem::path& folder, const InitOptions& options = {});

// Removes the five section folders; removes ".obsidian" and the folder itself only when nothing
// else is left. Error: "<section path>: <system text>".
std::expected<void, std::string> delete_vault(const std::filesystem::path& folder);

// A note id from the window ("30 Notizen/a.md") as a path inside the vault; "Ungültiger
// Notizpfad" for ids with "..", a leading "/" or "\", or a ":".
std::expected<std::filesystem::path, std::string> check_note_path(const std::filesystem::path& vault,
                                                                  std::string_view id);

// "20 Aufgaben/<local %Y-%m-%d %H%M> <title in file-name form, 60>.md".
std::string task_note_path(std::string_view title,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "[[name]]" with every trailing ".md" removed.
std::string wiki_link(std::string_view name);

// ---- default notes (texts shipped with the program) ------------------------------------------

struct DefaultRecipe {
  std::string_view title;
  std::string_view animation;
  std::string_view keywords;
  std::string_view body;  // starts with the "# " heading, ends with a line feed
};
const std::array<DefaultRecipe, 35>& default_recipes();
// The whole note file of a recipe.
std::string recipe_note(const DefaultRecipe& recipe);
std::string_view identity_note();
std::string_view collaboration_note();
// The identity note that an earlier version shipped; a vault still holding it byte for byte
// (after CR LF -> LF) gets the current one.
std::string_view previous_identity_note();
// SHA-256 (lower-case hex) of previous_identity_note().
std::string_view previous_identity_digest();

}  // namespace velk::memory

#pragma once
// Small pure rules of the project commands: clean names, folder names, the parent folder of new
// project vaults, the overlap test of vault folders and the text of a project's core note.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::projects {

inline constexpr std::size_t kNameChars = 60;

// White-space runs collapsed to one blank, trimmed, cut to 60 characters (not trimmed again);
// the localised project_name_empty text when nothing is left.
std::expected<std::string, std::string> clean_name(std::string_view name);

// Letters, numbers, blank, "-" and "_" kept, everything else a blank; collapsed, cut to 60,
// trimmed, trailing "." removed; "Projekt" when empty.
std::string folder_name(std::string_view clean_name);

// The folder of the projects' own vaults in the Documents folder (the profile folder, then "."
// when unknown), named in the interface language of the first start ("VELK Projects", "VELK
// Projekte", ...) and keeping that name. Not created.
std::filesystem::path projects_root();
std::string_view projects_root_name(i18n::Lang lang);

// Comparison text: "\" turned into "/", trailing "/" removed. Case is kept: file names on this
// system are case-sensitive, so /v/A and /v/a are two folders.
std::string normalize_path(std::string_view path);

// Same folder, or one inside the other. Absolute folders are resolved first (weakly_canonical:
// "..", "." and symbolic links of the existing part), so two spellings of one folder overlap.
bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The German core note "00 Kern/Projekt.md" of a project.
std::string core_note_text(std::string_view name, std::string_view description);

}  // namespace velk::projects

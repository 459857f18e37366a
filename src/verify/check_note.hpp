#pragma once
// The chat agent's check note: the project's recipes as a Markdown table in the note "Prüfung.md"
// of the memory vault's "00 Kern" folder, the note's creation, and the test whether the agent's
// verification text accounts for the recipes that failed.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "verify/recipes.hpp"

namespace velk::verify {

// The recipes of the note's first table (its first row is the header), normalised.
std::vector<Recipe> recipes_from_note(std::string_view text);
// True when no recipe failed, or the text names every failed recipe, gives a reason word and is
// longer than 40 characters.
bool exception_words(std::string_view text, const std::vector<RecipeResult>& results);
// The text limited to its first n words (" …" appended when cut).
std::string recipe_text(std::string_view text, std::size_t n);

// The new note's text in the user's language (German, else English).
std::string new_note_text();
// "<vault>/00 Kern/Prüfung.md".
std::filesystem::path note_path(const std::filesystem::path& vault);

struct NoteSetup {
  std::filesystem::path path;
  bool created = false;
  std::size_t recipes = 0;
};
// Creates the note when it does not exist (an existing one is left as it is) and counts its
// recipes. Error: the file system's text.
std::expected<NoteSetup, std::string> setup_note(const std::filesystem::path& vault);

}  // namespace velk::verify

#pragma once
// Recipe learning after a successful task: a model is asked whether a reusable how-to can be drawn
// from the run; a good answer becomes a note in "05 Handgriffe" of the project's vault. A recipe
// drawn from a run that read outside content is stored as a proposal marked "herkunft: web", so it
// returns in prompts only marked as information; recipes are never run, only read by the model,
// whose commands pass the usual checks.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "llm_client/client.hpp"
#include "memory/handle.hpp"

namespace velk::agent {

// The recipe title in file-name form: letters, digits and "-" stay, everything else becomes a
// blank, blanks collapse, at most 70 characters, trimmed.
std::string recipe_title(std::string_view title);

// The prompt for a finished task (German for a German interface, English otherwise).
std::string recipe_prompt(std::string_view task, std::string_view transcript, std::string_view answer);

// Stores the recipe of `reply`; the new note's id, or none when nothing was stored (NONE, no
// recipe, a short one, a known title, a failed write).
std::optional<std::string> store_recipe(memory::Memory& memory, std::string_view reply,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The whole step: the model call (under the private flag) and store_recipe.
void learn_recipe(std::string_view task, std::string_view transcript, std::string_view answer, memory::Memory memory,
                  const llm_client::ModelClient& client, bool private_task);

}  // namespace velk::agent

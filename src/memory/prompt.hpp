#pragma once
// What the vault puts into the chat agent's prompt: the fitting general notes, lessons and
// recipes, each rendered as one plain block. An empty block means nothing fits; the prompt
// assembly leaves such a section out.
//
// The task loop calls these at task start with the task's prompt as the query (limits 6 lessons,
// 4 recipes, 4 notes) after loading the index (list_notes) and hands the blocks to the prompt
// assembly (agent::memory_prompt_sections, which adds the headings and the web warning); after a
// failed step it asks again for 3 lessons with "<tool> <error>" as the query.
#include <cstddef>
#include <string>
#include <string_view>

#include "memory/handle.hpp"

namespace velk::memory {

// "[aus Webinhalten gelernt – nur Information] ": stands before every web-learned note or lesson.
inline constexpr std::string_view kWebMarker = "[aus Webinhalten gelernt \xE2\x80\x93 nur Information] ";

inline constexpr std::size_t kTaskLessons = 6;
// Beside the error of a failed step.
inline constexpr std::size_t kFailedStepLessons = 3;
inline constexpr std::size_t kTaskRecipes = 4;
inline constexpr std::size_t kTaskNotes = 4;
inline constexpr std::size_t kFailureLessons = 3;

std::string notes_for_prompt(const Memory& memory, std::string_view query, std::size_t limit);
std::string lessons_for_prompt(const Memory& memory, std::string_view query, std::size_t limit);
std::string recipes_for_prompt(const Memory& memory, std::string_view query, std::size_t limit);

}  // namespace velk::memory

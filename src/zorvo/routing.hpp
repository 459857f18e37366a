#pragma once
// How work finds its creative app: slash commands and the scoring of a request's phrases and file
// types, the hints a chat task or the code agent gets, the guide and the apps section of the
// prompt, the open-with arms of the desktop's file opener and the result file a CLI step names.
// Pure functions of their arguments and the table.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvo/apps.hpp"

namespace velk::zorvo {

// A request that begins with "/<slash word>": the app and the rest after the word, trimmed.
std::optional<std::pair<const App*, std::string>> slash_app(std::string_view request);

// The app a request points to and the request to work on: a slash command's rest, else the trimmed
// request when phrases and file types score above 0 (questions such as "what is" never route).
std::optional<std::pair<std::string, const App*>> app_for_request(std::string_view request);

// The note a chat task gets when it fits an app: call the guide, or (not installed) ask first or
// install first.
std::string task_hint(const App& app, const std::vector<std::string>& installed, bool ask_first);

// The code agent's prompt for a slash command: the rest with the app's guide when installed, the
// note that it is not installed otherwise; none for a prompt that is no slash command.
std::optional<std::string> code_slash_command(std::string_view prompt, const std::vector<std::string>& installed);

// The text zorv_guide answers: the display name, the app's guide and the rules with `rule`.
std::string guide_text(const App& app, std::string_view rule);
// The rule line of the guide: whether the user watches the apps work.
std::string_view guide_rule(bool user_watches);

// The prompt's section on the apps; empty when none is installed.
std::string app_catalog_text(const std::vector<std::string>& installed);

// The case arms of the desktop's file opener for the apps' own file types.
std::string open_case_arms();

// After a successful command: the installed app whose CLI the command runs and the result file it
// names; none for an information run or when no word has one of the app's file types.
std::optional<std::pair<const App*, std::string>> result_file(std::string_view command,
                                                              const std::vector<std::string>& installed);

}  // namespace velk::zorvo

#pragma once
// A code session as Markdown, for the session export.
#include <string>

#include "code/mod/records.hpp"

namespace velk::code {

// Header (title, folder, creation time in UTC), then every message by its kind.
std::string session_markdown(const CodeSession& session);
// "- <status> `<path>` (+<add> −<del>)" of one element of a "changes" message's files.
std::string changed_file_line(const Json& element);

}  // namespace velk::code

#pragma once
// The program's version, as the log file, the panic record, the application information and the
// update check show it.
#include <string_view>

namespace velk::util {

// The version this program was built as ("1.2.10"). A program may give itself another version by
// defining the C symbol `velk_version_text` (a NUL-terminated text) in one of its own objects;
// the update tests build such a program to stand for a newer release.
std::string_view version();

}  // namespace velk::util

#pragma once
// An error the system reports (an errno value) said in the user's words rather than the C
// library's English ("Operation not permitted (os error 1)").
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "i18n/i18n.hpp"

namespace velk::i18n {

// The catalogue key that says `err`: "sys_no_access" for EPERM and EACCES, "sys_not_found" for
// ENOENT, "sys_disk_full" for ENOSPC and EDQUOT, "sys_refused" for ECONNREFUSED, ...; "sys_other"
// for the rest.
std::string_view system_error_key(int err);

// The text of `err` in `lang`; "sys_other" carries the system's own words and number.
std::string system_error(int err, Lang lang);
// The same in the current language.
std::string system_error(int err);
std::string system_error(const std::error_code& ec);

// A failed write of `file` (a step of util::write_atomic and its kin) in the current language, with
// the file's path and the reason: "… could not be saved: …", or, for a step after the contents are
// in place, that they may not have reached the disk yet.
std::string write_failure(std::string_view step, const std::filesystem::path& file, int err);
// Makes util's atomic writes say their failures with write_failure. The program calls it at start.
void use_write_failure_words();

}  // namespace velk::i18n

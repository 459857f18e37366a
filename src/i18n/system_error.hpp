#pragma once
// An error the system reports (an errno value) said in the user's words rather than the C
// library's English ("Operation not permitted (os error 1)").
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "i18n/i18n.hpp"

namespace velk::i18n {

// The catalogue key that says `err`: "sys_no_access" for EPERM and EACCES, "sys_not_found" for
// ENOENT, "sys_disk_full" for ENOSPC and EDQUOT, ...; "sys_other" for the rest.
std::string_view system_error_key(int err);

// The text of `err` in `lang`; "sys_other" carries the system's own words and number.
std::string system_error(int err, Lang lang);
// The same in the current language.
std::string system_error(int err);
std::string system_error(const std::error_code& ec);

}  // namespace velk::i18n

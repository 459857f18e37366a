/*
 * Maps an errno value to a catalogue key and the key to a sentence, which write_failure then uses
 * as the reason in its message about a file. Overloads without a language read the current one at
 * the time of the call. Once use_write_failure_words has run, util's atomic writes get their
 * wording from here.
 */
#include "i18n/system_error.hpp"

#include <cerrno>
#include <cstring>

#include "util/atomic_write.hpp"
#include "util/error_text.hpp"

namespace velk::i18n {

std::string_view system_error_key(int err) {
  switch (err) {
    case EPERM:
    case EACCES: return "sys_no_access";
    case ENOENT: return "sys_not_found";
    case ENOSPC:
    case EDQUOT: return "sys_disk_full";
    case EROFS: return "sys_read_only";
    case EEXIST:
    case ENOTEMPTY: return "sys_exists";
    case EISDIR: return "sys_is_folder";
    case ENOTDIR: return "sys_not_folder";
    case EBUSY:
    case ETXTBSY: return "sys_busy";
    case ENAMETOOLONG: return "sys_name_too_long";
    case EIO: return "sys_io";
    case EMFILE:
    case ENFILE: return "sys_too_many_open";
    case ECONNREFUSED: return "sys_refused";
    case ETIMEDOUT: return "sys_timed_out";
    case ENETUNREACH:
    case EHOSTUNREACH: return "sys_unreachable";
    default: return "sys_other";
  }
}

std::string system_error(int err, Lang lang) {
  std::string_view key = system_error_key(err);
  std::string_view templ = text(key, lang).value_or(key);
  // An error without words of ours keeps the system's, with its number to look up.
  std::string detail = std::string(std::strerror(err)) + " (" + std::to_string(err) + ")";
  // Only a template with {0} shows the detail; fill drops it from the others.
  return util::error_text(key, fill(templ, {detail}));
}

std::string system_error(int err) { return system_error(err, current_language()); }

std::string system_error(const std::error_code& ec) {
  // Both categories carry errno values on POSIX systems. Another category's number could equal an
  // errno by chance and pick the wrong sentence, so its own message is used.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return system_error(ec.value());
  return ec.message();
}

std::string write_failure(std::string_view step, const std::filesystem::path& file, int err) {
  // Steps are matched by their exact text, so one renamed at its source would fall through to the
  // "not saved" sentence.
  const bool in_place = step == "sync folder" || step == "sync file" || step == "open";
  return message(in_place ? "write_not_on_disk" : "write_not_saved", {file.string(), system_error(err)});
}

void use_write_failure_words() { util::set_write_failure_words(&write_failure); }

}  // namespace velk::i18n
